// Preparing a line for use, shared by pinbus and pinwatch: the sysfs steps
// in their order, and which of them failed first, for the OSError the Python
// call raises. Plain C++; the caller decides about the interpreter lock.
#pragma once

#include "sysfs_gpio.h"

// The first step that failed: its error number (0: none failed) and the
// sysfs file it wrote to.
struct LineSetupFailure {
    int err;
    char path[GPIO_PATH_SIZE];
};

// Unexports and exports the line, sets its direction, then with set the
// attribute's text (the level for "value", the edge for "edge"). Every step
// runs and prints its own failure; the first one after the unexport goes to
// *failure (the unexport of a line that was not exported is no failure of
// the caller).
void setup_line(const char *pin, const char *direction,
                int (*set)(const char *, const char *), const char *attribute,
                const char *text, LineSetupFailure *failure);
