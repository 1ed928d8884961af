#include "pinbus_sigint.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "interpreter_state.h"
#include "pinbus_watcher.h"

namespace {

constexpr int EXIT_GRACE_SECONDS = 3;
constexpr int WATCHERS_END_WAIT_MS = 1000;

static_assert(std::atomic<bool>::is_always_lock_free);

// SIGINT: set by the first one. exit_timer, armed by the first SIGINT,
// raises the second one should the interpreter not have ended the process
// by then. exit_through_interpreter is false when the interpreter's own
// SIGINT handling could not be taken over (pinbus imported outside the main
// thread): then every SIGINT ends the process at once.
std::atomic<bool> interrupted{false};
bool exit_through_interpreter;
timer_t exit_timer;
bool exit_timer_made;

void signal_handler(int signum)
{
    if (signum != SIGINT)
        return;
    clear_run_flag_from_signal();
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
    for (int ms = 0; running_watcher_count() > 0 && ms < WATCHERS_END_WAIT_MS; ms++)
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

} // namespace

void take_over_sigint()
{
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
}
