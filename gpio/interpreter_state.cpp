#include "interpreter_state.h"

CallbackThread callback_thread_for_current_interpreter()
{
    return CallbackThread{PyInterpreterState_Get(), nullptr};
}

bool callback_enter(CallbackThread *ct)
{
    if (interpreter_is_finalizing())
        return false;
    if (!ct->tstate) {
        // Made in the watcher's own thread, so that it is bound to it (thread
        // id, and PyGILState calls made by the callback find it). Needs no
        // interpreter lock.
        ct->tstate = PyThreadState_New(ct->interp);
        if (!ct->tstate)
            return false;
    }
    PyEval_RestoreThread(ct->tstate);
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
    PyEval_RestoreThread(ct->tstate);
    PyThreadState_Clear(ct->tstate);
    PyThreadState_DeleteCurrent();
    ct->tstate = nullptr;
}
