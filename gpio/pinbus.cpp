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
//
// Ending: whoever clears the run flag (stop_isr_thread, the module's clear
// hook, SIGINT) also signals the process-wide wake descriptor, which every
// watcher waits on beside its value file, so that all of them end at once
// instead of at their line's next edge.
//
// SIGINT ends the process with status 1 through the interpreter: the handler
// stops the watchers and has the main thread raise SystemExit(1), so that
// finally blocks run and buffered files are flushed. A second SIGINT, or an
// exit not done within EXIT_GRACE_SECONDS, ends the process at once with
// _exit(1).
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
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "edge_wait.h"
#include "interpreter_state.h"
#include "sysfs_gpio.h"

namespace {

constexpr int TIMESTAMP_SLOTS = 1000;
constexpr int EXIT_GRACE_SECONDS = 3;

// Lock-free atomics are safe to store from a signal handler and, unlike a
// plain volatile sig_atomic_t, may also be read by other threads without a
// data race.
static_assert(std::atomic<sig_atomic_t>::is_always_lock_free);
static_assert(std::atomic<PyObject *>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The registered callback (strong reference). Replaced only with the
// interpreter lock held; a watcher tests it for null without that lock, and
// touches the object only with it. Never removed once set.
std::atomic<PyObject *> py_callback{nullptr};

// The run flag: cleared by stop_isr_thread, the SIGINT handler and the
// module's clear hook, never set again.
std::atomic<sig_atomic_t> keep_running{1};

// Signalled whenever the run flag is cleared. Made at import and kept open
// for the life of the process: a signal handler writes to it at any time,
// and a detached watcher may poll it at any time.
int wake_fd = -1;

// The callback's two usual arguments, made once.
PyObject *level_bytes[2];

// SIGINT: set by the first one. exit_timer, armed by the first SIGINT,
// raises the second one should the interpreter not have ended the process
// by then. exit_through_interpreter is false when the interpreter's own
// SIGINT handling could not be taken over (pinbus imported outside the main
// thread): then every SIGINT ends the process at once.
std::atomic<bool> interrupted{false};
bool exit_through_interpreter;
timer_t exit_timer;
bool exit_timer_made;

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

// Watchers started and not yet ended (their line unexported): counted from
// wait_interrupt until the thread's last step.
std::atomic<int> running_watchers{0};
constexpr int WATCHERS_END_WAIT_MS = 1000;

struct gpio_interrupt_thread_args {
    char *pin;
    char *isr_num;
    CallbackThread py;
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
    signal_wake_fd(wake_fd);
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

PyObject *value_argument(const char *data)
{
    if (data[1] == '\n' && (data[0] == '0' || data[0] == '1')) {
        PyObject *level = level_bytes[data[0] - '0'];
        Py_INCREF(level);
        return level;
    }
    return PyBytes_FromStringAndSize(data, VALUE_TEXT_LEN);
}

// Calls the callback with the value file's two bytes. False when the
// interpreter is shutting down: then nothing is called and the watcher ends.
bool call_callback(CallbackThread *py, const char *data)
{
    if (!callback_enter(py))
        return false;
    PyObject *callback = py_callback.load();
    if (callback && PyCallable_Check(callback)) {
        // The callback may replace itself through set_callback while it runs.
        Py_INCREF(callback);
        PyObject *arg = value_argument(data);
        PyObject *result = arg ? PyObject_CallFunctionObjArgs(callback, arg, nullptr) : nullptr;
        if (!result) {
            fputs("callback failed!\n", stdout); // one write, as say_line
            PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_XDECREF(arg);
        Py_DECREF(callback);
    } else {
        fputs("py_callback is not callable!\n", stdout); // one write, as say_line
    }
    callback_leave(py);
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

void watch_edges(int fd, char *data, gpio_interrupt_thread_args *args, int total_num,
                 bool have_lock)
{
    for (;;) {
        if (keep_running == 0)
            return;
        // An edge read that fails leaves the previous two bytes in data and
        // is handled as any other edge.
        Wake wake = wait_for_edge(fd, wake_fd, data);
        if (wake == Wake::woken || wake == Wake::wait_failed)
            return;
        if (wake == Wake::nothing)
            continue;
        if (py_callback.load() && g_bStoreTime.load()) {
            // Stamped before anything else, as close to the edge as possible.
            double stamp = realtime_now();
            if (store_stamp(stamp, total_num, have_lock) && !call_callback(&args->py, data))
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
        fputs("enter isr threading\n", stdout); // one write, as say_line
        watch_edges(fd, data, args, total_num, have_lock);
        close(fd);
    }
    unexport_gpio(args->pin);
    callback_thread_end(&args->py);
    free_args(args);
    if (have_lock)
        lock_use_drop();
    running_watchers--;
    return nullptr;
}

void signal_handler(int signum)
{
    if (signum != SIGINT)
        return;
    keep_running = 0;
    signal_wake_fd(wake_fd);
    // A second SIGINT (the exit timer's too) ends at once, as does one that
    // the interpreter can no longer act on.
    if (interrupted.exchange(true) || !exit_through_interpreter || interpreter_is_finalizing())
        _exit(1);
    if (exit_timer_made) {
        struct itimerspec grace = {{0, 0}, {EXIT_GRACE_SECONDS, 0}};
        timer_settime(exit_timer, 0, &grace, nullptr);
    }
    // Runs the interpreter's handler for SIGINT, exit_on_interrupt below, in
    // the main thread; a blocking call there that retries on EINTR checks
    // for it. Safe in a signal handler: it is what the interpreter's own
    // handler does.
    PyErr_SetInterrupt();
}

// The interpreter's handler for SIGINT (run in the main thread): stops the
// watchers, gives them a moment to end and unexport their lines (the process
// would not wait for them), and ends the script with SystemExit(1) instead of
// KeyboardInterrupt.
PyObject *exit_on_interrupt(PyObject *, PyObject *)
{
    clear_run_flag();
    Py_BEGIN_ALLOW_THREADS
    for (int ms = 0; running_watchers.load() > 0 && ms < WATCHERS_END_WAIT_MS; ms++)
        usleep(1000);
    Py_END_ALLOW_THREADS
    PyObject *code = PyLong_FromLong(1);
    if (!code)
        return nullptr;
    PyErr_SetObject(PyExc_SystemExit, code);
    Py_DECREF(code);
    return nullptr;
}

PyMethodDef exit_on_interrupt_def = {
    "exit_on_interrupt", exit_on_interrupt, METH_VARARGS,
    "exit_on_interrupt(signum, frame, /)\n--\n\n"
    "pinbus's SIGINT handler: stops the watchers and raises SystemExit(1)."};

// Makes exit_on_interrupt the interpreter's SIGINT handler; false (no error
// set) when that is refused, as it is outside the main thread.
bool take_over_interpreter_sigint()
{
    PyObject *signal_module = PyImport_ImportModule("signal");
    PyObject *handler = PyCFunction_New(&exit_on_interrupt_def, nullptr);
    PyObject *result = nullptr;
    if (signal_module && handler)
        result = PyObject_CallMethod(signal_module, "signal", "iO", SIGINT, handler);
    Py_XDECREF(signal_module);
    Py_XDECREF(handler);
    if (!result) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(result);
    return true;
}

bool make_level_bytes()
{
    for (int level = 0; level < 2; level++) {
        const char text[] = {static_cast<char>('0' + level), '\n'};
        level_bytes[level] = PyBytes_FromStringAndSize(text, VALUE_TEXT_LEN);
        if (!level_bytes[level])
            return false;
    }
    return true;
}

void install_signal_handler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

// Last of the interpreter's exit steps: after an interrupt the exit status is
// 1 whatever the script's end made of the SystemExit (an exit function that
// swallows it, for one). Everything has been flushed by now.
void exit_status_after_interrupt()
{
    if (!interrupted.load())
        return;
    fflush(nullptr);
    _exit(1);
}

// Once per process; false with the interpreter's exception set.
bool module_init()
{
    static bool done;
    if (done)
        return true;

    wake_fd = make_wake_fd();
    if (wake_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    if (!make_level_bytes() || !watch_interpreter_exit())
        return false;
    done = true;

    // The interpreter's handler first: installing it puts the interpreter's
    // own signal handler in place, which signal_handler then replaces.
    exit_through_interpreter = take_over_interpreter_sigint();
    struct sigevent timer_event;
    memset(&timer_event, 0, sizeof timer_event);
    timer_event.sigev_notify = SIGEV_SIGNAL;
    timer_event.sigev_signo = SIGINT;
    exit_timer_made = timer_create(CLOCK_MONOTONIC, &timer_event, &exit_timer) == 0;
    install_signal_handler();
    Py_AtExit(exit_status_after_interrupt);

    pthread_mutex_init(&lock, nullptr);
    lock_users = 1;
    return true;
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

// The first sysfs step of a line preparation that failed: what it wrote to
// and the error, for the OSError the Python call raises.
struct StepFailure {
    int err;
    char path[GPIO_PATH_SIZE];
};

void note_step(StepFailure *failure, int result, const char *pin, const char *attribute)
{
    if (result > 0 || failure->err != 0)
        return;
    failure->err = errno;
    if (attribute)
        gpio_attribute_path(failure->path, pin, attribute);
    else
        snprintf(failure->path, sizeof failure->path, "%s", "/sys/class/gpio/export");
}

// Unexports and exports the line, sets its direction and then, with set,
// the attribute's text (level or edge). Each step prints its own failure;
// the first one after the unexport raises OSError (the unexport of a line
// that was not exported is no failure of the caller). The sysfs steps run
// without the interpreter lock: the texts are borrowed from arguments that
// the caller holds.
PyObject *prepare_line(const char *pin, const char *direction,
                       int (*set)(const char *, const char *), const char *attribute,
                       const char *text)
{
    StepFailure failure = {};
    Py_BEGIN_ALLOW_THREADS
    unexport_gpio(pin);
    note_step(&failure, export_gpio(pin), pin, nullptr);
    note_step(&failure, set_gpio_direction(pin, direction), pin, "direction");
    note_step(&failure, set(pin, text), pin, attribute);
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
    return prepare_line(pin, "in", set_gpio_edge, "edge", edge);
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
    record->py = callback_thread_new();
    pthread_t thread;
    running_watchers++;
    if (pthread_create(&thread, nullptr, gpio_interrupt_thread, record) != 0) {
        running_watchers--;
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
