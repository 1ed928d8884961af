// pinwatch: one type, GPIO. Each object prepares one GPIO line for edge
// interrupts through the sysfs GPIO class and starts watcher threads that call
// the object's callback with the line's value text on every edge.
//
// A watcher is detached and may outlive its object. The object and its
// watchers therefore share a reference-counted record (WatchShared), one per
// initialisation; the object gives up its share when it is destroyed or
// initialised again, and the record is freed by whoever lets go of it last.
// Giving it up clears the record's run flag and signals its wake descriptor,
// so that every watcher of the record ends at once instead of at the line's
// next edge. A watcher never touches the object itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <pthread.h>
#include <unistd.h>

#include "edge_wait.h"
#include "interpreter_state.h"
#include "line_setup.h"
#include "sysfs_gpio.h"

namespace {

static_assert(std::atomic<sig_atomic_t>::is_always_lock_free);

struct WatchShared {
    std::atomic<int> refs;   // the object's share plus one per watcher
    char *pin;               // the object's pin text; interpreter lock
    PyObject *callback;      // strong reference or null; interpreter lock
    // 1 while the object holds the record, 0 once it has given it up. Read
    // by the watchers without any lock.
    std::atomic<sig_atomic_t> keep_running;
    int wake_fd;             // signalled when the object gives the record up
    // Orders a watcher's closing unexport against an initialisation that
    // takes the same line over again: a line handed over is the new
    // initialisation's, which unexports and exports it itself.
    pthread_mutex_t end_lock;
    bool line_handed_over;   // end_lock
};

struct GPIOObject {
    PyObject_HEAD
    WatchShared *shared; // null until the initialiser has run
    pthread_t thread_id; // the watcher started last
};

// What one watcher owns: its share of the record, its own copy of the pin
// text (the line it opened and finally unexports) and its thread state.
struct WatcherArgs {
    WatchShared *shared;
    char *pin;
    CallbackThread py;
};

// The callback's two usual arguments, made once.
PyObject *level_text[2];

// Py_TPFLAGS_IMMUTABLETYPE of 3.10 and later, which the 3.9 stable ABI does
// not name; 3.9 has no use for the bit and leaves such a type mutable.
constexpr unsigned long IMMUTABLE_TYPE_FLAG = 1UL << 8;

WatchShared *shared_new()
{
    auto *shared = static_cast<WatchShared *>(calloc(1, sizeof(WatchShared)));
    if (!shared) {
        PyErr_NoMemory();
        return nullptr;
    }
    shared->wake_fd = make_wake_fd();
    if (shared->wake_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        free(shared);
        return nullptr;
    }
    std::construct_at(&shared->refs, 1);
    std::construct_at(&shared->keep_running, 1);
    pthread_mutex_init(&shared->end_lock, nullptr);
    return shared;
}

// By the time the last share goes, the object has given the record up and
// released the callback, so this needs no interpreter lock.
void shared_release(WatchShared *shared)
{
    if (shared->refs.fetch_sub(1) != 1)
        return;
    close(shared->wake_fd);
    pthread_mutex_destroy(&shared->end_lock);
    free(shared->pin);
    std::destroy_at(&shared->refs);
    std::destroy_at(&shared->keep_running);
    free(shared);
}

// The object gives its record up (interpreter lock held): every watcher of
// the record wakes and ends. same_line: the object is being initialised
// again for the same line. Returns the callback, for the caller to release
// once the object is in its new state.
PyObject *shared_give_up(WatchShared *shared, bool same_line)
{
    if (same_line) {
        if (pthread_mutex_trylock(&shared->end_lock) != 0) {
            Py_BEGIN_ALLOW_THREADS
            pthread_mutex_lock(&shared->end_lock);
            Py_END_ALLOW_THREADS
        }
        shared->line_handed_over = true;
        pthread_mutex_unlock(&shared->end_lock);
    }
    shared->keep_running = 0;
    signal_wake_fd(shared->wake_fd);
    PyObject *callback = shared->callback;
    shared->callback = nullptr;
    shared_release(shared);
    return callback;
}

void free_watcher_args(WatcherArgs *w)
{
    free(w->pin);
    free(w);
}

PyObject *value_argument(const char *data)
{
    if (data[1] == '\n' && (data[0] == '0' || data[0] == '1')) {
        PyObject *level = level_text[data[0] - '0'];
        Py_INCREF(level);
        return level;
    }
    return PyUnicode_FromString(data);
}

// Calls the callback with the value text. False when the interpreter is
// shutting down: then nothing is called and the watcher ends.
bool deliver_edge(WatcherArgs *w, const char *data)
{
    if (!callback_enter(&w->py))
        return false;
    WatchShared *shared = w->shared;
    // The object may have given the record up while this thread waited for
    // the interpreter lock; its callback is gone then.
    if (shared->keep_running && shared->callback) {
        // "init" may replace the callback while it runs.
        PyObject *callback = shared->callback;
        Py_INCREF(callback);
        PyObject *arg = value_argument(data);
        PyObject *result = arg ? PyObject_CallFunctionObjArgs(callback, arg, nullptr) : nullptr;
        if (!result) {
            fputs("callback failed!", stdout);
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_XDECREF(arg);
        Py_DECREF(callback);
    }
    callback_leave(&w->py);
    return true;
}

void watch_edges(int fd, WatcherArgs *w, char *data)
{
    WatchShared *shared = w->shared;
    while (shared->keep_running) {
        Wake wake = wait_for_edge(fd, shared->wake_fd, data);
        if (wake == Wake::woken || wake == Wake::wait_failed)
            return;
        if (wake == Wake::nothing)
            continue;
        if (wake == Wake::edge_read_failed) {
            perror("Failed to read GPIO value");
            return;
        }
        // The wake-up that follows the record's giving up calls nothing.
        if (!shared->keep_running)
            return;
        if (!deliver_edge(w, data))
            return;
    }
}

void unexport_unless_handed_over(WatcherArgs *w)
{
    WatchShared *shared = w->shared;
    pthread_mutex_lock(&shared->end_lock);
    if (!shared->line_handed_over)
        unexport_gpio(w->pin);
    pthread_mutex_unlock(&shared->end_lock);
}

void *gpio_interrupt_thread(void *arg)
{
    auto *w = static_cast<WatcherArgs *>(arg);
    // The value text and a terminating zero for the str argument.
    char data[VALUE_TEXT_LEN + 1] = {};
    int fd = open_value_file(w->pin, data);
    if (fd >= 0) {
        fputs("enter isr threading\r\n", stdout); // one write, as say_line
        watch_edges(fd, w, data);
        close(fd);
    }
    unexport_unless_handed_over(w);
    callback_thread_end(&w->py);
    shared_release(w->shared);
    free_watcher_args(w);
    return nullptr;
}

// The sysfs steps of an initialisation (setup_line), without the
// interpreter lock; every step prints its own failure.
LineSetupFailure prepare_line(const char *pin, const char *edge)
{
    LineSetupFailure failure;
    Py_BEGIN_ALLOW_THREADS
    setup_line(pin, "in", set_gpio_edge, "edge", edge, &failure);
    Py_END_ALLOW_THREADS
    return failure;
}

int GPIO_init(PyObject *op, PyObject *args, PyObject *)
{
    auto *self = reinterpret_cast<GPIOObject *>(op);
    const char *pin;
    const char *edge;
    PyObject *callback;
    if (!PyArg_ParseTuple(args, "ssO", &pin, &edge, &callback))
        return -1;

    char *pin_copy = strdup(pin);
    if (!pin_copy) {
        PyErr_NoMemory();
        return -1;
    }
    WatchShared *shared = shared_new();
    if (!shared) {
        free(pin_copy);
        return -1;
    }
    shared->pin = pin_copy;

    // The watchers of an earlier initialisation end now. The old callback is
    // released last: releasing it may run arbitrary code, which must find
    // the object in its new state.
    PyObject *old_callback = nullptr;
    if (self->shared) {
        const char *old_pin = self->shared->pin;
        bool same_line = old_pin && strcmp(old_pin, pin) == 0;
        old_callback = shared_give_up(self->shared, same_line);
    }
    self->shared = shared;

    // The argument text stays valid throughout, whatever runs meanwhile. A
    // line that could not be prepared never signals an edge: the object
    // keeps no callback then.
    LineSetupFailure failure = prepare_line(pin, edge);
    bool prepared = failure.err == 0;

    bool callable = callback == Py_None || PyCallable_Check(callback);
    if (prepared && callable && callback != Py_None) {
        Py_INCREF(callback);
        shared->callback = callback;
    }
    // Releasing may run arbitrary code: the exception is set after it. The
    // first step that failed raises OSError with its error number and file.
    Py_XDECREF(old_callback);
    if (!prepared) {
        errno = failure.err;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path);
        return -1;
    }
    if (!callable) {
        PyErr_SetString(PyExc_TypeError, "Parameter must be callable");
        return -1;
    }
    return 0;
}

PyObject *GPIO_init_method(PyObject *self, PyObject *args)
{
    if (GPIO_init(self, args, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *GPIO_wait_interrupt(PyObject *op, PyObject *)
{
    auto *self = reinterpret_cast<GPIOObject *>(op);
    WatchShared *shared = self->shared;
    if (!shared || !shared->pin) {
        PyErr_SetString(PyExc_RuntimeError, "GPIO object is not initialized");
        return nullptr;
    }
    auto *w = static_cast<WatcherArgs *>(malloc(sizeof(WatcherArgs)));
    char *pin = strdup(shared->pin);
    if (!w || !pin) {
        free(w);
        free(pin);
        return PyErr_NoMemory();
    }
    w->shared = shared;
    w->pin = pin;
    w->py = callback_thread_new();
    shared->refs++;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, gpio_interrupt_thread, w) != 0) {
        shared->refs--;
        free_watcher_args(w);
        PyErr_SetString(PyExc_RuntimeError, "Failed to create thread");
        return nullptr;
    }
    self->thread_id = thread;
    pthread_detach(thread);
    Py_RETURN_NONE;
}

void GPIO_dealloc(PyObject *op)
{
    auto *self = reinterpret_cast<GPIOObject *>(op);
    if (self->shared) {
        PyObject *callback = shared_give_up(self->shared, false);
        self->shared = nullptr;
        Py_XDECREF(callback);
    }
    // An object of a heap type holds a reference to its type.
    PyTypeObject *type = Py_TYPE(op);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(op);
    Py_DECREF(type);
}

PyDoc_STRVAR(init_doc,
"init($self, pin, edge, callback, /)\n--\n\n"
"Initialize GPIO with pin, edge mode, and callback\n\n"
"Runs the construction again on this object. The watchers started so far\n"
"end at once; watchers started afterwards watch the new line and call the\n"
"new callback.");

PyDoc_STRVAR(wait_interrupt_doc,
"wait_interrupt($self, /)\n--\n\n"
"Wait for an interrupt\n\n"
"Starts one more detached watcher for this object and returns at once. The\n"
"watcher calls the callback with the value text (\"0\\n\" or \"1\\n\") on\n"
"every edge. It ends, and unexports its line, as soon as the object is\n"
"destroyed or initialised again, or when a wait or read fails (printed, not\n"
"raised). Raises RuntimeError \"Failed to create thread\".");

PyMethodDef GPIO_methods[] = {
    {"init", GPIO_init_method, METH_VARARGS, init_doc},
    {"wait_interrupt", GPIO_wait_interrupt, METH_NOARGS, wait_interrupt_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(gpio_doc,
"fpio(pin, edge, callback, /)\n--\n\n"
"GPIO objects\n\n"
"Unexports and exports the line (pin text in the kernel's global numbering,\n"
"\"17\"), makes it an input and sets its edge (\"none\", \"rising\",\n"
"\"falling\" or \"both\"). Each step prints its own failure; when the export,\n"
"the direction or the edge cannot be set, raises OSError with the error\n"
"number and the sysfs file of the first step that failed (the unexport of\n"
"a line that was not exported is no failure).\n"
"The callback gets one str argument, the level character and a line feed\n"
"(\"1\\n\"); None means no callback. Raises TypeError \"Parameter must be\n"
"callable\" for a callback that is neither None nor callable (the line stays\n"
"configured), and OSError when no wake descriptor can be made.");

PyDoc_STRVAR(module_doc,
"GPIO objects whose watchers call a callback on every edge of their line\n"
"(sysfs GPIO class).\n\n"
"The type is reached as pinwatch.GPIO; its own name is \"fpio\", so\n"
"representations read \"<pinwatch.fpio object at ...>\".");

// The type is made at import from these slots and the PyType_Spec below:
// the stable ABI has no static type objects.
// The name makes the type "fpio" of module "pinwatch". Like a static type it
// cannot be subclassed, takes no part in garbage collection and, from 3.10
// on, cannot be changed by scripts.
PyType_Slot GPIO_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(GPIO_dealloc)},
    {Py_tp_doc, const_cast<char *>(gpio_doc)},
    {Py_tp_methods, GPIO_methods},
    {Py_tp_init, reinterpret_cast<void *>(GPIO_init)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {0, nullptr},
};

PyType_Spec GPIO_spec = {
    "pinwatch.fpio",                          // name
    static_cast<int>(sizeof(GPIOObject)),     // basicsize
    0,                                        // itemsize
    Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAG, // flags
    GPIO_slots,                               // slots
};

// The module API version of Python 3.
constexpr int MODULE_API_VERSION = 1013;

// The module has no functions of its own: "init" and "wait_interrupt" need a
// GPIO object as receiver.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "pinwatch", // m_name
    module_doc, // m_doc
    -1,         // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

bool make_level_texts()
{
    for (int level = 0; level < 2; level++) {
        if (level_text[level])
            continue;
        const char text[] = {static_cast<char>('0' + level), '\n', '\0'};
        level_text[level] = PyUnicode_FromString(text);
        if (!level_text[level])
            return false;
    }
    return true;
}

} // namespace

PyMODINIT_FUNC PyInit_pinwatch(void)
{
    if (!make_level_texts())
        return nullptr;
    if (!watch_interpreter_exit())
        return nullptr;
    PyObject *module = PyModule_Create2(&moduledef, MODULE_API_VERSION);
    if (!module)
        return nullptr;
    if (PyModule_AddStringConstant(module, "__version__", MODULE_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The module keeps the type's one reference.
    PyObject *GPIOType = PyType_FromSpec(&GPIO_spec);
    if (!GPIOType || PyModule_AddObject(module, "GPIO", GPIOType) < 0) {
        Py_XDECREF(GPIOType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
