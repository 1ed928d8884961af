// Waiting for edges on a line's sysfs value file, shared by the watcher
// threads of pinbus and pinwatch.
//
// sysfs signals an edge as the exceptional condition of the value file (what
// select reports in its exceptfds). The wait uses poll for POLLPRI, which is
// the same condition and also works for descriptors of 1024 and above.
//
// Beside the value file every wait watches a wake descriptor (an eventfd):
// an edge may never come, and the kernel does not wake a poll on a value
// file when its line is unexported, so whoever ends watchers makes the wake
// descriptor readable instead. It is never read: once signalled it ends
// every wait on it, the later ones too.
#pragma once

// Bytes of the value file a watcher reads: the level character and the line
// feed.
constexpr unsigned VALUE_TEXT_LEN = 2;

// Opens "/sys/class/gpio/gpio<pin>/value" read-only and reads it once into
// data (VALUE_TEXT_LEN bytes), which arms the wait: sysfs reports an edge only
// once the file has been read since the previous one. On failure prints
// "Failed to open GPIO value file" with the error text on standard error and
// returns -1.
int open_value_file(const char *pin, char *data);

// An eventfd for waking watchers; -1 with errno set when none can be had.
int make_wake_fd();

// Makes wake_fd readable for good. Safe in a signal handler; keeps errno.
void signal_wake_fd(int wake_fd);

enum class Wake {
    woken,            // the wake descriptor was signalled
    wait_failed,      // "Failed to wait for interrupt" and the error text printed
    nothing,          // woke up without the edge condition
    edge,             // an edge; data holds the value read anew from offset 0
    edge_read_failed, // an edge, but the read failed: errno says why
};

// Blocks without time-out until the next edge, the wake descriptor or a
// failure of the wait. A signal with a handler that interrupts the wait
// counts as a failure, as it did before the wake descriptor existed.
Wake wait_for_edge(int fd, int wake_fd, char *data);
