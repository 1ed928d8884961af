// pinbus's watchers and the process-wide run state they share with the
// module's functions: the registered callback, the run flag, the collect
// flag, the run counter and 1000 time stamps. The watchers run without the
// interpreter lock and take it only to call the callback, at the first stamp
// of each run.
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
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

constexpr int TIMESTAMP_SLOTS = 1000;

// Once per process, at import (interpreter lock held); false with the
// interpreter's exception set.
bool run_state_init();

// The module's clear hook: clears the run flag and gives up the module's use
// of `lock`. A second call does nothing.
void run_state_release();

// Clears the run flag for good and wakes every watcher.
void clear_run_flag();

// The same from a signal handler: takes no lock.
void clear_run_flag_from_signal();

// Watchers started and not yet ended (their line unexported).
int running_watcher_count();

// Registers callback (a new reference is taken) and returns the one it
// replaces, for the caller to release.
PyObject *replace_callback(PyObject *callback);

// Starts a collection run.
void start_collection();

enum class WatcherStart { started, no_memory, no_thread };

// Starts a detached watcher on the line, count the edges per collection run
// as text. Both texts are copied.
WatcherStart start_watcher(const char *pin, const char *count);

// Copies out the stored count's stamps (at most TIMESTAMP_SLOTS) and clears
// all slots, in one critical section; the count, which stays as it is.
int take_stamps(double *stamps);

// Puts stamps handed out by a failed get_timestamps back into the slots that
// no newer stamp has taken meanwhile, so that a failure loses nothing.
void restore_stamps(const double *stamps, int count);
