// pinbus: module-level functions for GPIO lines through the sysfs GPIO class,
// and edge watchers that time-stamp the edges of a collection run.
//
// This is the module's Python surface. All state is process-wide and lives
// with the watchers (pinbus_watcher); importing the module also takes over
// SIGINT for the whole process (pinbus_sigint).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>

#include "interpreter_state.h"
#include "line_setup.h"
#include "pinbus_sigint.h"
#include "pinbus_watcher.h"
#include "sysfs_gpio.h"

namespace {

// Once per process; false with the interpreter's exception set. The exit
// hook comes first: it guards itself, so an import tried again after a
// failure sets up the run state once.
bool module_init()
{
    static bool done;
    if (done)
        return true;
    if (!watch_interpreter_exit() || !run_state_init())
        return false;
    done = true;
    take_over_sigint();
    return true;
}

// The module's m_clear hook. The interpreter may call it more than once; only
// the first call clears the run flag and gives up the module's use of `lock`.
int module_destructor(PyObject *)
{
    run_state_release();
    return 0;
}

// Prepares the line (setup_line) without the interpreter lock: the texts are
// borrowed from arguments that the caller holds. The first step that failed
// raises OSError with its error number and file.
PyObject *prepare_line(const char *pin, const char *direction,
                       int (*set)(const char *, const char *), const char *attribute,
                       const char *text)
{
    LineSetupFailure failure;
    Py_BEGIN_ALLOW_THREADS
    setup_line(pin, direction, set, attribute, text, &failure);
    Py_END_ALLOW_THREADS
    if (failure.err == 0)
        Py_RETURN_NONE;
    errno = failure.err;
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path);
}

PyObject *py_write_gpio(PyObject *, PyObject *args)
{
    const char *pin;
    const char *level;
    if (!PyArg_ParseTuple(args, "ss:write_gpio", &pin, &level))
        return nullptr;
    return prepare_line(pin, "out", set_gpio_level, "value", level);
}

PyObject *py_read_gpio(PyObject *, PyObject *args)
{
    const char *pin;
    if (!PyArg_ParseTuple(args, "s:read_gpio", &pin))
        return nullptr;
    char buf[GPIO_LEVEL_BUF_SIZE] = {};
    int rc;
    int err;
    Py_BEGIN_ALLOW_THREADS
    unexport_gpio(pin);
    export_gpio(pin);
    set_gpio_direction(pin, "in");
    rc = read_gpio_level(pin, buf);
    err = errno;
    Py_END_ALLOW_THREADS
    if (rc < 0) {
        errno = err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return Py_BuildValue("i", buf[0] - '0');
}

PyObject *set_callback(PyObject *, PyObject *args)
{
    PyObject *callback;
    if (!PyArg_ParseTuple(args, "O:set_callback", &callback))
        return nullptr;
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Parameter must be callable");
        return nullptr;
    }
    Py_XDECREF(replace_callback(callback));
    Py_RETURN_NONE;
}

PyObject *init_pinwatch(PyObject *, PyObject *args)
{
    const char *pin;
    const char *edge;
    if (!PyArg_ParseTuple(args, "ss:pinwatch", &pin, &edge))
        return nullptr;
    return prepare_line(pin, "in", set_gpio_edge, "edge", edge);
}

PyObject *wait_interrupt(PyObject *, PyObject *args)
{
    const char *pin;
    const char *isr_num;
    if (!PyArg_ParseTuple(args, "ss:pinwatch", &pin, &isr_num))
        return nullptr;
    switch (start_watcher(pin, isr_num)) {
    case WatcherStart::started:
        Py_RETURN_NONE;
    case WatcherStart::no_memory:
        return PyErr_NoMemory();
    case WatcherStart::no_thread:
        PyErr_SetString(PyExc_RuntimeError, "Failed to create thread");
        return nullptr;
    }
    return nullptr;
}

PyObject *stop_isr_thread(PyObject *, PyObject *)
{
    clear_run_flag();
    Py_RETURN_NONE;
}

PyObject *set_isr_collect_flag(PyObject *, PyObject *)
{
    start_collection();
    Py_RETURN_NONE;
}

PyObject *py_get_timestamps(PyObject *, PyObject *)
{
    // One consistent count and its stamps, taken out and cleared in one
    // critical section: a stamp stored while the list is being built stays
    // in its slot for the next call instead of being cleared unseen. No list
    // is built while `lock` is held.
    double stamps[TIMESTAMP_SLOTS];
    int count = take_stamps(stamps);

    if (count == 0)
        Py_RETURN_NONE;
    PyObject *list = PyList_New(count);
    if (!list) {
        restore_stamps(stamps, count);
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        PyObject *f = PyFloat_FromDouble(stamps[i]);
        if (!f) {
            Py_DECREF(list);
            restore_stamps(stamps, count);
            return nullptr;
        }
        PyList_SetItem(list, i, f); // cannot fail: i is in range
    }
    return list;
}

PyDoc_STRVAR(write_gpio_doc,
"write_gpio(pin, level, /)\n--\n\n"
"Write GPIO level\n\n"
"Unexports and exports the line, makes it an output and writes the level\n"
"text (\"0\" or \"1\"). Each step prints its own failure; when the export,\n"
"the direction or the level cannot be set, raises OSError with the error\n"
"number and the sysfs file of the first step that failed. The unexport of\n"
"a line that was not exported is no failure.");

PyDoc_STRVAR(read_gpio_doc,
"read_gpio(pin, /)\n--\n\n"
"Read GPIO level\n\n"
"Unexports and exports the line, makes it an input and returns its level,\n"
"0 or 1. Raises OSError when the value file cannot be read.");

PyDoc_STRVAR(set_callback_doc,
"set_callback(callback, /)\n--\n\n"
"Set the callback function\n\n"
"The watcher calls it at the first edge of every collection run with one\n"
"bytes argument: the level character and a line feed (b\"1\\n\"). Raises\n"
"TypeError \"Parameter must be callable\" for anything that is not\n"
"callable, None included; the registered callback then stays.");

PyDoc_STRVAR(init_pinwatch_doc,
"init_pinwatch(pin, edge, /)\n--\n\n"
"Initialize GPIO for interrupt\n\n"
"Unexports and exports the line, makes it an input and sets its edge\n"
"(\"none\", \"rising\", \"falling\" or \"both\"). Each step prints its own\n"
"failure; when the export, the direction or the edge cannot be set, raises\n"
"OSError with the error number and the sysfs file of the first step that\n"
"failed. The unexport of a line that was not exported is no failure.");

PyDoc_STRVAR(wait_interrupt_doc,
"wait_interrupt(pin, count, /)\n--\n\n"
"Wait for an interrupt\n\n"
"Starts a detached watcher on the line and returns at once. The count\n"
"text is the number of edges per collection run, read as atoi reads it.\n"
"The line must have been prepared with init_pinwatch. Raises MemoryError\n"
"or RuntimeError \"Failed to create thread\"; failures inside the watcher\n"
"are only printed.");

PyDoc_STRVAR(stop_isr_thread_doc,
"stop_isr_thread()\n--\n\n"
"Stop the ISR thread\n\n"
"Clears the run flag for the life of the process: every watcher, waiting\n"
"or not, ends at once and unexports its line, and watchers started later\n"
"end as soon as they have started.");

PyDoc_STRVAR(get_timestamps_doc,
"get_timestamps()\n--\n\n"
"Get current timestamp\n\n"
"The stamps of the current or latest run, in seconds since the Unix epoch\n"
"(CLOCK_REALTIME), or None before any stamp was stored. Clears the stored\n"
"stamps (not their count), so a second call returns 0.0 values.");

PyDoc_STRVAR(set_collect_flag_doc,
"set_collect_flag()\n--\n\n"
"set collect timestamp\n\n"
"Starts a collection run: the next edges are stamped until the run has as\n"
"many stamps as the watcher's count.");

PyDoc_STRVAR(module_doc,
"GPIO lines through the sysfs GPIO class, and one edge watcher that stamps\n"
"the edges of collection runs.\n\n"
"A line is named by its number in the kernel's global GPIO numbering, given\n"
"as text (\"17\"), and passed unchanged into the sysfs paths. Failures of the\n"
"sysfs operations are printed; write_gpio, read_gpio and init_pinwatch also\n"
"raise OSError for them.\n\n"
"Importing this module replaces SIGINT handling for the whole process: from\n"
"then on Ctrl-C stops the watchers and ends the process with exit status 1\n"
"through SystemExit(1) raised in the main thread (finally blocks run, files\n"
"are flushed), instead of raising KeyboardInterrupt. A second Ctrl-C, or an\n"
"exit not done within three seconds, ends the process at once, with exit\n"
"status 1 too.\n\n"
"The order a script follows: set_callback, init_pinwatch, wait_interrupt,\n"
"set_collect_flag (as often as wanted), get_timestamps, stop_isr_thread.");

PyMethodDef Methods[] = {
    {"write_gpio", py_write_gpio, METH_VARARGS, write_gpio_doc},
    {"read_gpio", py_read_gpio, METH_VARARGS, read_gpio_doc},
    {"set_callback", set_callback, METH_VARARGS, set_callback_doc},
    {"init_pinwatch", init_pinwatch, METH_VARARGS, init_pinwatch_doc},
    {"wait_interrupt", wait_interrupt, METH_VARARGS, wait_interrupt_doc},
    {"stop_isr_thread", stop_isr_thread, METH_NOARGS, stop_isr_thread_doc},
    {"get_timestamps", py_get_timestamps, METH_NOARGS, get_timestamps_doc},
    {"set_collect_flag", set_isr_collect_flag, METH_NOARGS, set_collect_flag_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The module API version of Python 3.
constexpr int MODULE_API_VERSION = 1013;

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "pinbus",          // m_name
    module_doc,        // m_doc
    -1,                // m_size: no per-module state
    Methods,           // m_methods
    nullptr,           // m_slots
    nullptr,           // m_traverse
    module_destructor, // m_clear
    nullptr,           // m_free
};

} // namespace

PyMODINIT_FUNC PyInit_pinbus(void)
{
    if (!module_init())
        return nullptr;
    PyObject *module = PyModule_Create2(&moduledef, MODULE_API_VERSION);
    if (module && PyModule_AddStringConstant(module, "__version__", MODULE_VERSION) < 0)
        Py_CLEAR(module);
    return module;
}
