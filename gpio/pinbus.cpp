// pinbus: module-level functions for GPIO lines through the sysfs GPIO class,
// and edge watchers that time-stamp the edges of a collection run.
//
// All state is process-wide: the registered callback, the run flag, the
// collect flag, the run counter and 1000 time stamps, shared by every watcher
// that wait_interrupt starts. The watchers run without the interpreter lock
// and take it only to call the callback, at the first stamp of each run.
//
// Locking: `lock` guards the stamps, the stored count, the run counter and the
// run flag's clear-and-test. It is never held while taking the interpreter
// lock or calling into the interpreter, so the only order is interpreter lock
// first, then `lock`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include "edge_wait.h"
#include "interpreter_state.h"
#include "sysfs_gpio.h"

namespace {

constexpr int TIMESTAMP_SLOTS = 1000;

// Lock-free atomics are safe to store from a signal handler and, unlike a
// plain volatile sig_atomic_t, may also be read by other threads without a
// data race.
static_assert(std::atomic<sig_atomic_t>::is_always_lock_free);
static_assert(std::atomic<PyObject *>::is_always_lock_free);

// The registered callback (strong reference). Replaced only with the
// interpreter lock held; a watcher tests it for null without that lock, and
// touches the object only with it. Never removed once set.
std::atomic<PyObject *> py_callback{nullptr};

// The run flag: cleared by stop_isr_thread, the SIGINT handler and the
// module's clear hook, never set again.
std::atomic<sig_atomic_t> keep_running{1};

pthread_mutex_t lock;

// Guarded by `lock`.
double gD_timestamps[TIMESTAMP_SLOTS];
int g_iIsrNum;   // stamps stored by the current or latest run
int unm_cnt;     // slot of the next stamp, always below TIMESTAMP_SLOTS

// The collect flag: set by the script, cleared (under `lock`) by the watcher
// that stores a run's last stamp.
std::atomic<bool> g_bStoreTime{false};

// `lock` is destroyed when its last user is gone: the module holds one use
// from import until its clear hook runs, every running watcher holds one, and
// script-side calls take one for the duration of their critical section. Once
// the count has reached 0 the run flag is cleared for good and no watcher can
// store a stamp any more, so the run state needs no lock from then on.
std::atomic<int> lock_users{0};
std::atomic<bool> module_cleared{false};

struct gpio_interrupt_thread_args {
    char *pin;
    char *isr_num;
};

void module_cleanup()
{
    pthread_mutex_destroy(&lock);
}

bool lock_use_take()
{
    int n = lock_users.load();
    while (n > 0) {
        if (lock_users.compare_exchange_weak(n, n + 1))
            return true;
    }
    return false;
}

void lock_use_drop()
{
    if (lock_users.fetch_sub(1) == 1)
        module_cleanup();
}

// Takes `lock` if it still exists; the result goes to run_state_unlock.
bool run_state_lock()
{
    if (!lock_use_take())
        return false;
    pthread_mutex_lock(&lock);
    return true;
}

void run_state_unlock(bool locked)
{
    if (!locked)
        return;
    pthread_mutex_unlock(&lock);
    lock_use_drop();
}

void clear_run_flag()
{
    bool locked = run_state_lock();
    keep_running = 0;
    run_state_unlock(locked);
}

void free_args(gpio_interrupt_thread_args *args)
{
    free(args->pin);
    free(args->isr_num);
    free(args);
}

// The count text read as atoi reads it (white space, sign, digits; anything
// else gives 0), without atoi's undefined behaviour on overflow.
int count_from_text(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

double realtime_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

// Stores stamp in the run's next slot; true when it was the run's first. A run
// ends after total_num stamps, and at the latest when all slots are used, so
// that no watcher, whatever its count, stores past the last slot.
bool store_stamp(double stamp, int total_num, bool have_lock)
{
    bool first = false;
    if (have_lock)
        pthread_mutex_lock(&lock);
    // Another watcher may have ended the run since the flag was tested.
    if (g_bStoreTime.load()) {
        int slot = unm_cnt;
        gD_timestamps[slot] = stamp;
        first = slot == 0;
        unm_cnt = slot + 1;
        g_iIsrNum = unm_cnt;
        if (unm_cnt >= total_num || unm_cnt >= TIMESTAMP_SLOTS) {
            g_bStoreTime = false;
            unm_cnt = 0;
        }
    }
    if (have_lock)
        pthread_mutex_unlock(&lock);
    return first;
}

// Calls the callback with the value file's two bytes. False when the
// interpreter is shutting down: then nothing is called and the watcher ends.
bool call_callback(const char *data)
{
    if (interpreter_is_finalizing())
        return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *callback = py_callback.load();
    if (callback && PyCallable_Check(callback)) {
        // The callback may replace itself through set_callback while it runs.
        Py_INCREF(callback);
        PyObject *arg = PyBytes_FromStringAndSize(data, VALUE_TEXT_LEN);
        PyObject *result = arg ? PyObject_CallFunctionObjArgs(callback, arg, nullptr) : nullptr;
        if (!result) {
            puts("callback failed!");
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_XDECREF(arg);
        Py_DECREF(callback);
    } else {
        puts("py_callback is not callable!");
    }
    PyGILState_Release(gil);
    return true;
}

bool run_flag_cleared(bool have_lock)
{
    if (have_lock)
        pthread_mutex_lock(&lock);
    bool cleared = keep_running == 0;
    if (have_lock)
        pthread_mutex_unlock(&lock);
    return cleared;
}

void watch_edges(int fd, char *data, int total_num, bool have_lock)
{
    for (;;) {
        if (keep_running == 0)
            return;
        // An edge read that fails leaves the previous two bytes in data and
        // is handled as any other edge.
        Wake wake = wait_for_edge(fd, data);
        if (wake == Wake::wait_failed)
            return;
        if (wake == Wake::nothing)
            continue;
        if (py_callback.load() && g_bStoreTime.load()) {
            // Stamped before anything else, as close to the edge as possible.
            double stamp = realtime_now();
            if (store_stamp(stamp, total_num, have_lock) && !call_callback(data))
                return;
        }
        if (run_flag_cleared(have_lock))
            return;
    }
}

void *gpio_interrupt_thread(void *arg)
{
    auto *args = static_cast<gpio_interrupt_thread_args *>(arg);
    if (!args) {
        fputs("Thread arguments are null!\n", stderr);
        return nullptr;
    }
    if (!args->pin || !args->isr_num) {
        fputs("GPIO pin is not set!\n", stderr);
        free_args(args);
        return nullptr;
    }
    // Without a use of `lock` (the module was cleared before this thread got
    // going) the run flag is already 0 and the loop ends before any edge.
    bool have_lock = lock_use_take();
    int total_num = count_from_text(args->isr_num);

    char data[VALUE_TEXT_LEN] = {};
    int fd = open_value_file(args->pin, data);
    if (fd >= 0) {
        puts("enter isr threading");
        watch_edges(fd, data, total_num, have_lock);
        close(fd);
    }
    unexport_gpio(args->pin);
    free_args(args);
    if (have_lock)
        lock_use_drop();
    return nullptr;
}

void signal_handler(int signum)
{
    if (signum != SIGINT)
        return;
    keep_running = 0;
    _exit(1);
}

void module_init()
{
    static bool done;
    if (done)
        return;
    done = true;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);

    pthread_mutex_init(&lock, nullptr);
    lock_users = 1;
}

// The module's m_clear hook. The interpreter may call it more than once; only
// the first call clears the run flag and gives up the module's use of `lock`.
int module_destructor(PyObject *)
{
    if (module_cleared.exchange(true))
        return 0;
    clear_run_flag();
    lock_use_drop();
    return 0;
}

PyObject *py_write_gpio(PyObject *, PyObject *args)
{
    const char *pin;
    const char *level;
    if (!PyArg_ParseTuple(args, "ss:write_gpio", &pin, &level))
        return nullptr;
    unexport_gpio(pin);
    export_gpio(pin);
    set_gpio_direction(pin, "out");
    set_gpio_level(pin, level);
    Py_RETURN_NONE;
}

PyObject *py_read_gpio(PyObject *, PyObject *args)
{
    const char *pin;
    if (!PyArg_ParseTuple(args, "s:read_gpio", &pin))
        return nullptr;
    unexport_gpio(pin);
    export_gpio(pin);
    set_gpio_direction(pin, "in");
    char buf[GPIO_LEVEL_BUF_SIZE] = {};
    if (read_gpio_level(pin, buf) < 0)
        return PyErr_SetFromErrno(PyExc_OSError);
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
    Py_INCREF(callback);
    PyObject *old = py_callback.exchange(callback);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

PyObject *init_pinwatch(PyObject *, PyObject *args)
{
    const char *pin;
    const char *edge;
    if (!PyArg_ParseTuple(args, "ss:pinwatch", &pin, &edge))
        return nullptr;
    unexport_gpio(pin);
    export_gpio(pin);
    set_gpio_direction(pin, "in");
    set_gpio_edge(pin, edge);
    Py_RETURN_NONE;
}

PyObject *wait_interrupt(PyObject *, PyObject *args)
{
    const char *pin;
    const char *isr_num;
    if (!PyArg_ParseTuple(args, "ss:pinwatch", &pin, &isr_num))
        return nullptr;
    auto *record = static_cast<gpio_interrupt_thread_args *>(calloc(1, sizeof(gpio_interrupt_thread_args)));
    if (!record)
        return PyErr_NoMemory();
    record->pin = strdup(pin);
    record->isr_num = strdup(isr_num);
    if (!record->pin || !record->isr_num) {
        free_args(record);
        return PyErr_NoMemory();
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, gpio_interrupt_thread, record) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to create thread");
        free_args(record);
        return nullptr;
    }
    pthread_detach(thread);
    Py_RETURN_NONE;
}

PyObject *stop_isr_thread(PyObject *, PyObject *)
{
    clear_run_flag();
    Py_RETURN_NONE;
}

PyObject *set_isr_collect_flag(PyObject *, PyObject *)
{
    g_bStoreTime = true;
    Py_RETURN_NONE;
}

// Puts stamps handed out by a failed get_timestamps back into the slots that
// no newer stamp has taken meanwhile, so that a failure loses nothing.
void restore_stamps(const double *stamps, int count)
{
    bool locked = run_state_lock();
    for (int i = 0; i < count; i++)
        if (gD_timestamps[i] == 0.0)
            gD_timestamps[i] = stamps[i];
    run_state_unlock(locked);
}

PyObject *py_get_timestamps(PyObject *, PyObject *)
{
    // One consistent count and its stamps, taken out and cleared in one
    // critical section: a stamp stored while the list is being built stays
    // in its slot for the next call instead of being cleared unseen. No list
    // is built while `lock` is held.
    double stamps[TIMESTAMP_SLOTS];
    bool locked = run_state_lock();
    int count = g_iIsrNum;
    if (count > 0) {
        memcpy(stamps, gD_timestamps, sizeof(double) * count);
        for (double &slot : gD_timestamps)
            slot = 0.0;
    }
    run_state_unlock(locked);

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
        PyList_SET_ITEM(list, i, f);
    }
    return list;
}

PyMethodDef Methods[] = {
    {"write_gpio", py_write_gpio, METH_VARARGS, "Write GPIO level"},
    {"read_gpio", py_read_gpio, METH_VARARGS, "Read GPIO level"},
    {"set_callback", set_callback, METH_VARARGS, "Set the callback function"},
    {"init_pinwatch", init_pinwatch, METH_VARARGS, "Initialize GPIO for interrupt"},
    {"wait_interrupt", wait_interrupt, METH_VARARGS, "Wait for an interrupt"},
    {"stop_isr_thread", stop_isr_thread, METH_NOARGS, "Stop the ISR thread"},
    {"get_timestamps", py_get_timestamps, METH_NOARGS, "Get current timestamp"},
    {"set_collect_flag", set_isr_collect_flag, METH_NOARGS, "set collect timestamp"},
    {nullptr, nullptr, 0, nullptr},
};

// The module API version of Python 3.
constexpr int MODULE_API_VERSION = 1013;

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "pinbus",          // m_name
    nullptr,           // m_doc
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
    module_init();
    return PyModule_Create2(&moduledef, MODULE_API_VERSION);
}
