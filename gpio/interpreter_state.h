// What a watcher thread, which is not one of the interpreter's own, needs to
// call into the interpreter: one Python thread state for the watcher's whole
// life, made at its first callback, instead of the new one per call that a
// PyGILState_Ensure/Release pair around each call makes and throws away in
// such a thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Once per process, at import (interpreter lock held): has the interpreter
// tell this module when it begins to shut down. False with the exception set.
bool watch_interpreter_exit();

// True once the interpreter has begun to shut down (its exit functions run).
// A thread that is not the interpreter's own must not take the interpreter
// lock then: depending on the version that kills the thread or blocks it for
// good, and the interpreter deletes the thread states of such threads itself.
// Safe in a signal handler.
bool interpreter_is_finalizing();

struct CallbackThread {
    PyThreadState *tstate; // null until the first callback
    PyGILState_STATE gil;  // what PyGILState_Ensure gave at the first callback
};

// For the watcher's starter: a watcher that has not called into Python yet.
CallbackThread callback_thread_new();

// In the watcher: takes the interpreter lock with the watcher's thread state
// (made on first use). False, with nothing taken, when the interpreter is
// shutting down.
bool callback_enter(CallbackThread *ct);

// Releases the interpreter lock taken by callback_enter.
void callback_leave(CallbackThread *ct);

// At the watcher's end: deletes its thread state, unless the interpreter is
// shutting down (it deletes them itself then).
void callback_thread_end(CallbackThread *ct);
