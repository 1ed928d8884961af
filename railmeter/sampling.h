// Timed sampling of the INA226 shunt-voltage register in a background
// thread, into the handle's buffer.
#pragma once

#include "i2c_handle.h"

// The methods "start_sampling" (arguments "ii": interval in microseconds,
// sample count) and "is_sampling_complete".
PyObject *ina226_start_sampling(PyObject *self, PyObject *args);
PyObject *ina226_is_sampling_complete(PyObject *self, PyObject *unused);

// Asks the recorded sampler, if any, to stop and waits for it; afterwards the
// handle records no thread. The buffer and its samples stay.
void stop_sampler(I2CHandle *handle);

// stop_sampler, then frees the buffer and forgets its samples.
void release_run(I2CHandle *handle);
