#include "interpreter_state.h"

#include <atomic>

#include <unistd.h>

namespace {

std::atomic<bool> finalizing{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Watchers between their test of `finalizing` and the release of the
// interpreter lock after their call: on their way to the lock, or in it.
std::atomic<int> in_interpreter{0};
constexpr int CALLS_END_WAIT_MS = 2000;

// Registered with atexit: the interpreter runs its exit functions first when
// it shuts down, before it stops threads that are not its own from taking
// the interpreter lock. (The interpreter's own test for that state is not
// part of the stable ABI before 3.13.) A watcher that found the flag still
// clear is let finish its call first: the interpreter would otherwise end
// its thread in the middle of taking the lock, and what the thread owns
// with it.
PyObject *note_interpreter_exit(PyObject *, PyObject *)
{
    finalizing = true;
    Py_BEGIN_ALLOW_THREADS
    for (int ms = 0; in_interpreter.load() > 0 && ms < CALLS_END_WAIT_MS; ms++)
        usleep(1000);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Counts the caller in unless the interpreter is shutting down. Counting in
// before the test, and the exit function setting the flag before it looks
// at the count, leaves no watcher unseen between the two.
bool enter_interpreter()
{
    in_interpreter++;
    if (!finalizing.load())
        return true;
    in_interpreter--;
    return false;
}

PyMethodDef note_interpreter_exit_def = {
    "note_interpreter_exit", note_interpreter_exit, METH_NOARGS,
    "note_interpreter_exit()\n--\n\n"
    "Tells the watchers that the interpreter is shutting down."};

} // namespace

bool watch_interpreter_exit()
{
    static bool done;
    if (done)
        return true;
    PyObject *atexit = PyImport_ImportModule("atexit");
    PyObject *func = PyCFunction_New(&note_interpreter_exit_def, nullptr);
    PyObject *result = nullptr;
    if (atexit && func)
        result = PyObject_CallMethod(atexit, "register", "O", func);
    Py_XDECREF(atexit);
    Py_XDECREF(func);
    if (!result)
        return false;
    Py_DECREF(result);
    done = true;
    return true;
}

bool interpreter_is_finalizing()
{
    return finalizing.load();
}

CallbackThread callback_thread_new()
{
    return CallbackThread{nullptr, PyGILState_UNLOCKED};
}

bool callback_enter(CallbackThread *ct)
{
    if (!enter_interpreter())
        return false;
    if (ct->tstate) {
        PyEval_RestoreThread(ct->tstate);
        return true;
    }
    // Made in the watcher's own thread, so that it is bound to it (thread id,
    // and PyGILState calls made by the callback find it). It stays this
    // thread's until callback_thread_end, across the releases in between.
    ct->gil = PyGILState_Ensure();
    ct->tstate = PyThreadState_Get();
    return true;
}

void callback_leave(CallbackThread *)
{
    PyEval_SaveThread();
    in_interpreter--;
}

void callback_thread_end(CallbackThread *ct)
{
    if (!ct->tstate || !enter_interpreter())
        return;
    // The matching release deletes the thread state: it must be current.
    PyEval_RestoreThread(ct->tstate);
    PyGILState_Release(ct->gil);
    ct->tstate = nullptr;
    in_interpreter--;
}
