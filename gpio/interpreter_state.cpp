#include "interpreter_state.h"

#include <atomic>

namespace {

std::atomic<bool> finalizing{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Registered with atexit: the interpreter runs its exit functions first when
// it shuts down, before it stops threads that are not its own from taking
// the interpreter lock. (The interpreter's own test for that state is not
// part of the stable ABI before 3.13.)
PyObject *note_interpreter_exit(PyObject *, PyObject *)
{
    finalizing = true;
    Py_RETURN_NONE;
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
    if (interpreter_is_finalizing())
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
}

void callback_thread_end(CallbackThread *ct)
{
    if (!ct->tstate || interpreter_is_finalizing())
        return;
    // The matching release deletes the thread state: it must be current.
    PyEval_RestoreThread(ct->tstate);
    PyGILState_Release(ct->gil);
    ct->tstate = nullptr;
}
