#include "pinbus_watcher.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "edge_wait.h"
#include "interpreter_state.h"
#include "sysfs_gpio.h"

namespace {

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

} // namespace

bool run_state_init()
{
    wake_fd = make_wake_fd();
    if (wake_fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    if (!make_level_bytes()) {
        close(wake_fd);
        wake_fd = -1;
        return false;
    }
    pthread_mutex_init(&lock, nullptr);
    lock_users = 1;
    return true;
}

void run_state_release()
{
    if (module_cleared.exchange(true))
        return;
    clear_run_flag();
    lock_use_drop();
}

void clear_run_flag()
{
    bool locked = run_state_lock();
    keep_running = 0;
    run_state_unlock(locked);
    signal_wake_fd(wake_fd);
}

void clear_run_flag_from_signal()
{
    keep_running = 0;
    signal_wake_fd(wake_fd);
}

int running_watcher_count()
{
    return running_watchers.load();
}

PyObject *replace_callback(PyObject *callback)
{
    Py_INCREF(callback);
    return py_callback.exchange(callback);
}

void start_collection()
{
    g_bStoreTime = true;
}

WatcherStart start_watcher(const char *pin, const char *count)
{
    auto *record = static_cast<gpio_interrupt_thread_args *>(calloc(1, sizeof(gpio_interrupt_thread_args)));
    if (!record)
        return WatcherStart::no_memory;
    record->pin = strdup(pin);
    record->isr_num = strdup(count);
    if (!record->pin || !record->isr_num) {
        free_args(record);
        return WatcherStart::no_memory;
    }
    record->py = callback_thread_new();
    pthread_t thread;
    running_watchers++;
    if (pthread_create(&thread, nullptr, gpio_interrupt_thread, record) != 0) {
        running_watchers--;
        free_args(record);
        return WatcherStart::no_thread;
    }
    pthread_detach(thread);
    return WatcherStart::started;
}

int take_stamps(double *stamps)
{
    bool locked = run_state_lock();
    int count = g_iIsrNum;
    if (count > 0) {
        memcpy(stamps, gD_timestamps, sizeof(double) * count);
        for (double &slot : gD_timestamps)
            slot = 0.0;
    }
    run_state_unlock(locked);
    return count;
}

void restore_stamps(const double *stamps, int count)
{
    bool locked = run_state_lock();
    for (int i = 0; i < count; i++)
        if (gD_timestamps[i] == 0.0)
            gD_timestamps[i] = stamps[i];
    run_state_unlock(locked);
}
