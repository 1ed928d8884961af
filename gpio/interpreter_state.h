// What a watcher thread, which is not one of the interpreter's own, needs to
// call into the interpreter: one Python thread state for the watcher's whole
// life, made at its first callback, instead of the new one per call that
// PyGILState_Ensure makes and throws away in such a thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// True once the interpreter has begun to shut down. A thread that is not the
// interpreter's own must not take the interpreter lock then: depending on the
// version that kills the thread or blocks it for good, and the interpreter
// deletes the thread states of such threads itself.
inline bool interpreter_is_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

struct CallbackThread {
    PyInterpreterState *interp; // of the script that started the watcher
    PyThreadState *tstate;      // null until the first callback
};

// For the watcher's starter, interpreter lock held.
CallbackThread callback_thread_for_current_interpreter();

// In the watcher: takes the interpreter lock with the watcher's thread state
// (made on first use). False, with nothing taken, when the interpreter is
// shutting down or no thread state can be made.
bool callback_enter(CallbackThread *ct);

// Releases the interpreter lock taken by callback_enter.
void callback_leave(CallbackThread *ct);

// At the watcher's end: deletes its thread state, unless the interpreter is
// shutting down (it deletes them itself then).
void callback_thread_end(CallbackThread *ct);
