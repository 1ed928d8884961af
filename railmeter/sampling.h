// Sampling of the INA226 in a background thread pinned to CPU 3, into a
// buffer of time-stamped raw values: a timed run reads the shunt-voltage
// register at a fixed interval; a capture polls the conversion-ready flag
// and keeps each conversion's results once. Knows nothing of
// Python: the caller decides what to do about the interpreter lock around
// the calls that wait (sampler_stop, sampler_release, sampler_destroy).
//
// One side starts, stops and releases runs (never two of these at once); any
// number of readers may meanwhile ask for the count, the samples counted, the
// failed reads and completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include <pthread.h>

#include "i2c_handle.h"

// One time-stamped raw sample of the shunt-voltage register (and of the
// bus-voltage register, in a capture that reads it).
struct SampleData {
    uint16_t value;            // as the register read returned it; 0 when it failed
    bool valid;                // false when the read failed
    bool bus_valid;            // false when not read or the read failed
    uint16_t bus;              // the bus-voltage register; 0 unless bus_valid
    struct timespec timestamp; // CLOCK_REALTIME just before the read
};

struct Sampler {
    const I2CBus *bus; // read afresh in every cycle

    // thread_id is 0 when no sampler thread is recorded.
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
    std::atomic<int> failed_reads; // reads of the run that failed
    bool with_bus;                 // the latest run is a capture that reads the bus voltage
    // A capture sleeps on wake until its next poll, so that a stop ends
    // even a long sleep at once (conversion cycles last up to 16.9 s).
    pthread_mutex_t wake_lock;
    pthread_cond_t wake;
    // Held by the start from just before it creates the thread until it has
    // pinned it. The sampler takes it once before it ends: pinning a thread
    // that has already ended would pin the starting thread instead (glibc
    // applies the mask to the thread id, which reads 0 once the thread is
    // gone).
    pthread_mutex_t pinning;
};

void sampler_init(Sampler *s, const I2CBus *bus);
// sampler_release, then the sampler's own resources.
void sampler_destroy(Sampler *s);

enum class SamplerStart {
    started,
    not_pinned, // started, but not pinned to CPU 3: the run goes on unpinned
    no_memory,  // the buffer cannot be allocated; no thread runs
    no_thread,  // the thread cannot be created; no buffer is kept
};

// Starts a run of count samples, one every interval_us microseconds. An
// earlier run must have been released. For not_pinned, *error is the error
// number of the pinning, after a perror-form message.
SamplerStart sampler_start(Sampler *s, int interval_us, int count, int *error);

// Starts a capture of count conversions: the thread polls the
// conversion-ready flag together with the shunt-voltage register (and the
// bus voltage with with_bus) and stores the results whenever the flag is
// set, so that each conversion the chip completes after the start is stored
// at most once, stamped just before the transfer that read it. The
// conversion cycle is taken from the configuration register once, at the
// start. Results as for sampler_start.
SamplerStart sampler_start_capture(Sampler *s, int count, bool with_bus, int *error);

// Asks the recorded thread, if any, to stop and waits for it: at most the
// rest of one cycle. Afterwards no thread is recorded; the samples stay.
void sampler_stop(Sampler *s);

// sampler_stop, then frees the buffer and forgets its samples.
void sampler_release(Sampler *s);

// The number of samples stored so far; sampler_sample_at(s, i) for i below
// it is complete.
int sampler_count(const Sampler *s);
SampleData sampler_sample_at(const Sampler *s, int index);
bool sampler_complete(const Sampler *s);
int sampler_failed_reads(const Sampler *s);
