// The handle record shared by the Python type and the sampling thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include <pthread.h>

// One time-stamped raw sample of the shunt-voltage register.
struct SampleData {
    uint16_t value;            // as read_reg returned it; 0 for a failed read
    struct timespec timestamp; // CLOCK_REALTIME just before the read
};

struct I2CHandle {
    PyObject_HEAD
    int file;     // descriptor of /dev/i2c-3, -1 while none is held
    uint8_t addr; // slave address, 0 until an initialisation succeeds

    // Sampling run. thread_id is 0 when no sampler is recorded.
    pthread_t thread_id;
    int sample_interval_us;
    int sample_count;
    // The sampler stores a record before it counts it in buffer_index, and
    // sets samples_ready after the last one: both with release stores, read
    // with acquire loads, so a reader that sees a count sees its records.
    std::atomic<int> samples_ready;
    std::atomic<int> stop_sampling;
    struct {
        SampleData *data_buffer; // sample_count records, or null
    } buffer;
    std::atomic<int> buffer_index;
    // 1 from just before the start creates the sampler until it has pinned
    // it. The sampler does not end before then: pinning a thread that has
    // already ended would pin the starting thread instead (glibc applies the
    // mask to the thread id, which reads 0 once the thread is gone).
    std::atomic<int> pinning;
};
