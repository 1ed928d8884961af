// What a background thread may ask about the interpreter without holding the
// interpreter lock.
#pragma once

#include <Python.h>

// True once the interpreter has begun to shut down. A thread that is not the
// interpreter's own must not call PyGILState_Ensure then: depending on the
// version that kills the thread or blocks it for good.
inline bool interpreter_is_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}
