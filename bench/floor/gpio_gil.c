/* Floors of the callback figures, as a tiny extension module "benchgil":
 * the minimal C poll loop of gpio_poll.c in a background thread, plus one
 * call of the script's callback with the value text per edge.  Nothing
 * else: no allocation of its own, no lock.  Two ways to hold the
 * interpreter around the call:
 *
 *   keep_state=0: PyGILState_Ensure / PyGILState_Release per edge, which in
 *       a thread the interpreter did not create makes and drops a Python
 *       thread state at every call; the text is built at every call.
 *   keep_state=1: one thread state made when the thread starts and kept for
 *       its whole life (PyEval_RestoreThread / PyEval_SaveThread per edge),
 *       and the two texts "0\n" and "1\n" built once.
 *
 *   benchgil.watch(path, callback, count, deadline_ms, quiet_ms, keep_state)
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
    PyObject *texts[2]; /* "0\n", "1\n" */
    PyInterpreterState *interp;
    long count, deadline_ms, quiet_ms, calls;
    int keep_state;
    pthread_t thread;
    int running;
} w = {.fd = -1};

static long long mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void call_ensuring(const char *buf)
{
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject *res = PyObject_CallFunction(w.callback, "s", buf);
    if (res)
        Py_DECREF(res);
    else
        PyErr_Clear();
    PyGILState_Release(g);
}

static void call_kept(PyThreadState *ts, const char *buf)
{
    PyEval_RestoreThread(ts);
    PyObject *res = PyObject_CallOneArg(w.callback, w.texts[buf[0] == '1']);
    if (res)
        Py_DECREF(res);
    else
        PyErr_Clear();
    PyEval_SaveThread();
}

static void *watch_thread(void *unused)
{
    (void)unused;
    char buf[3] = {0, 0, 0};
    struct pollfd pfd = {.fd = w.fd, .events = POLLPRI};
    PyThreadState *ts = w.keep_state ? PyThreadState_New(w.interp) : NULL;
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
        if (ts)
            call_kept(ts, buf);
        else
            call_ensuring(buf);
        w.calls++;
    }
    if (ts) {
        PyEval_RestoreThread(ts);
        PyThreadState_Clear(ts);
        PyThreadState_DeleteCurrent();
    }
    return NULL;
}

static PyObject *py_watch(PyObject *self, PyObject *args)
{
    (void)self;
    const char *path;
    PyObject *cb;
    int keep = 0;
    if (!PyArg_ParseTuple(args, "sOlll|p", &path, &cb, &w.count, &w.deadline_ms, &w.quiet_ms,
                          &keep))
        return NULL;
    if (w.running)
        return PyErr_Format(PyExc_RuntimeError, "already watching");
    if (!w.texts[0]) {
        w.texts[0] = PyUnicode_FromString("0\n");
        w.texts[1] = PyUnicode_FromString("1\n");
        if (!w.texts[0] || !w.texts[1])
            return NULL;
    }
    w.fd = open(path, O_RDONLY);
    char buf[2];
    if (w.fd < 0 || read(w.fd, buf, 2) < 0)
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    Py_INCREF(cb);
    w.callback = cb;
    w.calls = 0;
    w.keep_state = keep;
    w.interp = PyInterpreterState_Get();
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
