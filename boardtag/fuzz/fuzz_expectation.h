// What the fuzz harness's own reading of a text predicts, checked by the
// identity stubs when the dispatcher calls them.
#pragma once

enum class ExpectedCall { none, sn, mac1, mac2, flash };

struct FuzzExpectation {
    ExpectedCall call;      // the callee the dispatcher must reach, if any
    const char *data;       // the data token it must hand over
    int calls;              // callees actually reached
    bool callee_succeeded;  // what the callee answered
    bool done_without_call; // a text that succeeds without reaching a callee
};

extern FuzzExpectation g_expectation;
