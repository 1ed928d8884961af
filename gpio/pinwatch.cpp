// pinwatch: one type, GPIO. Each object prepares one GPIO line for edge
// interrupts through the sysfs GPIO class and starts watcher threads that call
// the object's callback with the line's value text on every edge.
//
// A watcher is detached and may outlive its object by one edge: it stays
// blocked until the line next changes. The object and its watchers therefore
// share a reference-counted record (WatchShared); the object gives up its
// share when it is destroyed, and the record is freed by whoever lets go of it
// last. A watcher never touches the object itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <unistd.h>

#include "edge_wait.h"
#include "interpreter_state.h"
#include "sysfs_gpio.h"

namespace {

static_assert(std::atomic<sig_atomic_t>::is_always_lock_free);

struct WatchShared {
    std::atomic<int> refs;   // the object's share plus one per watcher
    char *pin;               // the object's pin text; interpreter lock
    PyObject *callback;      // strong reference or null; interpreter lock
    // 1 while the object lives, 0 once it is being destroyed. Read by the
    // watchers without any lock.
    std::atomic<sig_atomic_t> keep_running;
};

struct GPIOObject {
    PyObject_HEAD
    WatchShared *shared; // null until the initialiser has run
    pthread_t thread_id; // the watcher started last
};

// What one watcher owns: its share of the record and its own copy of the pin
// text, so that it watches and finally unexports the line it opened even if
// "init" points the object at another line meanwhile.
struct WatcherArgs {
    WatchShared *shared;
    char *pin;
};

// By the time the last share goes, the object is gone and has released the
// callback, so this needs no interpreter lock.
void shared_release(WatchShared *shared)
{
    if (shared->refs.fetch_sub(1) == 1) {
        free(shared->pin);
        delete shared;
    }
}

void free_watcher_args(WatcherArgs *w)
{
    free(w->pin);
    free(w);
}

// Calls the callback with the value text. False when the interpreter is
// shutting down: then nothing is called and the watcher ends.
bool deliver_edge(WatchShared *shared, const char *data)
{
    if (interpreter_is_finalizing())
        return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    // The object may have been destroyed while this thread waited for the
    // interpreter lock; its callback is gone then.
    if (shared->keep_running && shared->callback) {
        // "init" may replace the callback while it runs.
        PyObject *callback = shared->callback;
        Py_INCREF(callback);
        PyObject *result = PyObject_CallFunction(callback, "(s)", data);
        if (!result) {
            fputs("callback failed!", stdout);
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_DECREF(callback);
    }
    PyGILState_Release(gil);
    return true;
}

void watch_edges(int fd, WatchShared *shared, char *data)
{
    while (shared->keep_running) {
        Wake wake = wait_for_edge(fd, data);
        if (wake == Wake::wait_failed)
            return;
        if (wake == Wake::nothing)
            continue;
        if (wake == Wake::edge_read_failed) {
            perror("Failed to read GPIO value");
            return;
        }
        // The wake-up that follows the object's destruction calls nothing.
        if (!shared->keep_running)
            return;
        if (!deliver_edge(shared, data))
            return;
    }
}

void *gpio_interrupt_thread(void *arg)
{
    auto *w = static_cast<WatcherArgs *>(arg);
    // The value text and a terminating zero for the "(s)" argument.
    char data[VALUE_TEXT_LEN + 1] = {};
    int fd = open_value_file(w->pin, data);
    if (fd >= 0) {
        puts("enter isr threading\r");
        watch_edges(fd, w->shared, data);
        close(fd);
    }
    unexport_gpio(w->pin);
    shared_release(w->shared);
    free_watcher_args(w);
    return nullptr;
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
    if (!self->shared) {
        self->shared = new (std::nothrow) WatchShared{{1}, nullptr, nullptr, {0}};
        if (!self->shared) {
            free(pin_copy);
            PyErr_NoMemory();
            return -1;
        }
    }
    WatchShared *shared = self->shared;
    free(shared->pin);
    shared->pin = pin_copy;
    shared->keep_running = 1;
    // The old callback is released last: releasing it may run arbitrary code,
    // which must find the object in its new state.
    PyObject *old_callback = shared->callback;
    shared->callback = nullptr;

    // The argument text stays valid throughout, whatever runs meanwhile.
    unexport_gpio(pin);
    export_gpio(pin);
    set_gpio_direction(pin, "in");
    set_gpio_edge(pin, edge);

    int result = 0;
    if (callback != Py_None) {
        if (PyCallable_Check(callback)) {
            Py_INCREF(callback);
            shared->callback = callback;
        } else {
            result = -1;
        }
    }
    Py_XDECREF(old_callback);
    if (result < 0)
        PyErr_SetString(PyExc_TypeError, "Parameter must be callable");
    return result;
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
    WatchShared *shared = self->shared;
    if (shared) {
        shared->keep_running = 0;
        free(shared->pin);
        shared->pin = nullptr;
        PyObject *callback = shared->callback;
        shared->callback = nullptr;
        Py_XDECREF(callback);
        shared_release(shared);
        self->shared = nullptr;
    }
    Py_TYPE(op)->tp_free(op);
}

PyMethodDef GPIO_methods[] = {
    {"init", GPIO_init_method, METH_VARARGS, "Initialize GPIO with pin, edge mode, and callback"},
    {"wait_interrupt", GPIO_wait_interrupt, METH_NOARGS, "Wait for an interrupt"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject gpio_type_object()
{
    // The header macro ends in a comma, as it is meant to open a type
    // object's initialiser; here it initialises a one-element array.
    PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type = {};
    type.ob_base = head[0];
    type.tp_name = "pinwatch.fpio";
    type.tp_basicsize = sizeof(GPIOObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = GPIO_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "GPIO objects";
    type.tp_methods = GPIO_methods;
    type.tp_init = GPIO_init;
    type.tp_new = PyType_GenericNew;
    return type;
}

PyTypeObject GPIOType = gpio_type_object();

// The module API version of Python 3.
constexpr int MODULE_API_VERSION = 1013;

// The module has no functions of its own: "init" and "wait_interrupt" need a
// GPIO object as receiver.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "pinwatch", // m_name
    nullptr,    // m_doc
    -1,         // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

} // namespace

PyMODINIT_FUNC PyInit_pinwatch(void)
{
    if (PyType_Ready(&GPIOType) < 0)
        return nullptr;
    PyObject *module = PyModule_Create2(&moduledef, MODULE_API_VERSION);
    if (!module)
        return nullptr;
    Py_INCREF(&GPIOType);
    if (PyModule_AddObject(module, "GPIO", reinterpret_cast<PyObject *>(&GPIOType)) < 0) {
        Py_DECREF(&GPIOType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
