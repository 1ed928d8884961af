/* Floor of the callback figures, as a tiny extension module "benchgil":
 * the minimal C poll loop of gpio_poll.c in a background thread, plus one
 * PyGILState round trip per edge around a call of the script's callback
 * with the value text.  Nothing else: no allocation of its own, no lock.
 *
 *   benchgil.watch(path, callback, count, deadline_ms, quiet_ms)
 *       opens the value file, does the first read, starts the thread
 *   benchgil.join() -> number of callbacks made (releases the GIL while
 *       it waits) */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

static struct {
    int fd;
    PyObject *callback;
    long count, deadline_ms, quiet_ms, calls;
    pthread_t thread;
    int running;
} w = {.fd = -1};

static long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void *watch_thread(void *unused)
{
    (void)unused;
    char buf[3] = {0, 0, 0};
    struct pollfd pfd = {.fd = w.fd, .events = POLLPRI};
    long long end = mono_ms() + w.deadline_ms;
    while (w.calls < w.count) {
        long long left = end - mono_ms();
        if (left <= 0)
            break;
        int r = poll(&pfd, 1, (int)(w.calls && w.quiet_ms < left ? w.quiet_ms : left));
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        lseek(w.fd, 0, SEEK_SET);
        if (read(w.fd, buf, 2) < 0)
            break;
        PyGILState_STATE g = PyGILState_Ensure();
        PyObject *res = PyObject_CallFunction(w.callback, "s", buf);
        if (res)
            Py_DECREF(res);
        else
            PyErr_Clear();
        PyGILState_Release(g);
        w.calls++;
    }
    return NULL;
}

static PyObject *py_watch(PyObject *self, PyObject *args)
{
    (void)self;
    const char *path;
    PyObject *cb;
    if (!PyArg_ParseTuple(args, "sOlll", &path, &cb, &w.count, &w.deadline_ms, &w.quiet_ms))
        return NULL;
    if (w.running)
        return PyErr_Format(PyExc_RuntimeError, "already watching");
    w.fd = open(path, O_RDONLY);
    char buf[2];
    if (w.fd < 0 || read(w.fd, buf, 2) < 0)
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    Py_INCREF(cb);
    w.callback = cb;
    w.calls = 0;
    int err = pthread_create(&w.thread, NULL, watch_thread, NULL);
    if (err) {
        errno = err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    w.running = 1;
    Py_RETURN_NONE;
}

static PyObject *py_join(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    if (!w.running)
        return PyErr_Format(PyExc_RuntimeError, "not watching");
    Py_BEGIN_ALLOW_THREADS
    pthread_join(w.thread, NULL);
    Py_END_ALLOW_THREADS
    w.running = 0;
    close(w.fd);
    w.fd = -1;
    Py_CLEAR(w.callback);
    return PyLong_FromLong(w.calls);
}

static PyMethodDef methods[] = {
    {"watch", py_watch, METH_VARARGS, "Start the floor watcher thread."},
    {"join", py_join, METH_NOARGS, "Wait for the watcher; return the callbacks made."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "benchgil", NULL, -1, methods,
                                       NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_benchgil(void)
{
    return PyModule_Create(&moduledef);
}
