#include "sampling.h"

#include "ina226_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr uint8_t SHUNT_VOLTAGE_REG = 1;
constexpr int SAMPLER_CPU = 3;

double seconds_of(const timespec &ts)
{
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

void *sampling_thread(void *arg)
{
    auto *handle = static_cast<I2CHandle *>(arg);

    // The default 50 us timer slack would stretch every short sleep.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int count = 0;
    while (count < handle->sample_count &&
           handle->stop_sampling.load(std::memory_order_acquire) == 0) {
        timespec start_ts;
        timespec stop_ts;
        clock_gettime(CLOCK_REALTIME, &start_ts);
        count++;
        uint16_t data = read_reg(handle->file, handle->addr, SHUNT_VOLTAGE_REG);

        // This thread is the only writer of buffer_index; the release store
        // publishes the record written just before it.
        int index = handle->buffer_index.load(std::memory_order_relaxed);
        handle->buffer.data_buffer[index] = SampleData{data, start_ts};
        handle->buffer_index.store(index + 1, std::memory_order_release);

        clock_gettime(CLOCK_REALTIME, &stop_ts);
        double current_time = seconds_of(start_ts);
        double complete_time = seconds_of(stop_ts);

        // Make up only for this cycle's own work. The sleep happens when the
        // remainder, truncated to whole microseconds, is above 0 and below
        // the interval; comparing the unconverted remainder decides the same
        // without converting values that do not fit an int.
        int interval = handle->sample_interval_us;
        double sleep_us = interval - (complete_time - current_time) * 1000000.0;
        if (sleep_us >= 1.0 && sleep_us < interval)
            usleep(static_cast<useconds_t>(sleep_us));
    }

    handle->samples_ready.store(1, std::memory_order_release);
    handle->stop_sampling.store(1, std::memory_order_release);
    handle->pinning.wait(1, std::memory_order_acquire);
    pthread_exit(nullptr);
}

// Pins the thread to the one CPU; 0 on success, else the error number (after
// a perror-form message).
int set_cpu_affinity(pthread_t thread, int cpu)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    CPU_SET(cpu, &cpuset);
    int rc = pthread_setaffinity_np(thread, sizeof(cpuset), &cpuset);
    if (rc != 0) {
        errno = rc;
        perror("pthread_setaffinity_np");
    }
    return rc;
}

// Room for count records, or false when that many cannot be allocated (every
// negative count). A count of 0 needs no buffer at all.
bool allocate_buffer(I2CHandle *handle, int count)
{
    int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(SampleData));
    if (bytes < 0 || static_cast<int64_t>(static_cast<size_t>(bytes)) != bytes)
        return false;
    if (bytes == 0)
        return true;
    handle->buffer.data_buffer = static_cast<SampleData *>(malloc(static_cast<size_t>(bytes)));
    return handle->buffer.data_buffer != nullptr;
}

} // namespace

void stop_sampler(I2CHandle *handle)
{
    if (handle->thread_id == 0)
        return;
    handle->stop_sampling.store(1, std::memory_order_release);
    pthread_join(handle->thread_id, nullptr);
    handle->thread_id = 0;
}

void release_run(I2CHandle *handle)
{
    stop_sampler(handle);
    free(handle->buffer.data_buffer);
    handle->buffer.data_buffer = nullptr;
    handle->buffer_index.store(0, std::memory_order_release);
}

PyObject *ina226_start_sampling(PyObject *self, PyObject *args)
{
    auto *handle = reinterpret_cast<I2CHandle *>(self);
    int sample_interval_us;
    int sample_count;
    if (!PyArg_ParseTuple(args, "ii", &sample_interval_us, &sample_count))
        return nullptr;

    // A handle has room for one sampler and one buffer: an earlier run ends
    // here, before anything of the new one is set up.
    release_run(handle);

    handle->sample_interval_us = sample_interval_us;
    handle->sample_count = sample_count;
    handle->buffer_index.store(0, std::memory_order_release);

    if (!allocate_buffer(handle, sample_count)) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to allocate memory for data buffer.");
        return nullptr;
    }

    handle->samples_ready.store(0, std::memory_order_release);
    handle->stop_sampling.store(0, std::memory_order_release);

    pthread_t thread;
    handle->pinning.store(1, std::memory_order_release);
    if (pthread_create(&thread, nullptr, sampling_thread, handle) != 0) {
        handle->pinning.store(0, std::memory_order_release);
        PyErr_SetString(PyExc_RuntimeError, "Failed to create thread.");
        free(handle->buffer.data_buffer);
        handle->buffer.data_buffer = nullptr;
        return nullptr;
    }
    handle->thread_id = thread;

    // The sampler already runs; when pinning fails it goes on unpinned and
    // stays recorded, so the release joins it as usual.
    int rc = set_cpu_affinity(handle->thread_id, SAMPLER_CPU);
    handle->pinning.store(0, std::memory_order_release);
    handle->pinning.notify_all();
    if (rc != 0) {
        errno = rc;
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }

    Py_RETURN_NONE;
}

PyObject *ina226_is_sampling_complete(PyObject *self, PyObject * /*unused*/)
{
    auto *handle = reinterpret_cast<I2CHandle *>(self);
    return PyBool_FromLong(handle->samples_ready.load(std::memory_order_acquire));
}
