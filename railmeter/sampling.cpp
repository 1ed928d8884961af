#include "sampling.h"

#include "ina226_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
    auto *s = static_cast<Sampler *>(arg);

    // The default 50 us timer slack would stretch every short sleep.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int count = 0;
    while (count < s->sample_count && s->stop_sampling.load(std::memory_order_acquire) == 0) {
        timespec start_ts;
        timespec stop_ts;
        clock_gettime(CLOCK_REALTIME, &start_ts);
        count++;
        int data = read_reg(s->bus->file, s->bus->addr, SHUNT_VOLTAGE_REG);
        bool valid = data >= 0;
        if (!valid)
            s->failed_reads.store(s->failed_reads.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_release);

        // This thread is the only writer of buffer_index; the release store
        // publishes the record written just before it.
        int index = s->buffer_index.load(std::memory_order_relaxed);
        s->buffer.data_buffer[index] =
            SampleData{static_cast<uint16_t>(valid ? data : 0), valid, start_ts};
        s->buffer_index.store(index + 1, std::memory_order_release);

        clock_gettime(CLOCK_REALTIME, &stop_ts);
        double current_time = seconds_of(start_ts);
        double complete_time = seconds_of(stop_ts);

        // Make up only for this cycle's own work. The sleep happens when the
        // remainder, truncated to whole microseconds, is above 0 and below
        // the interval; comparing the unconverted remainder decides the same
        // without converting values that do not fit an int.
        int interval = s->sample_interval_us;
        double sleep_us = interval - (complete_time - current_time) * 1000000.0;
        if (sleep_us >= 1.0 && sleep_us < interval)
            usleep(static_cast<useconds_t>(sleep_us));
    }

    s->samples_ready.store(1, std::memory_order_release);
    s->stop_sampling.store(1, std::memory_order_release);
    // Not before the start has pinned this thread.
    pthread_mutex_lock(&s->pinning);
    pthread_mutex_unlock(&s->pinning);
    return nullptr;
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

// Room for count records, or false when that many cannot be allocated. A
// count of 0 needs no buffer at all.
bool allocate_buffer(Sampler *s, int count)
{
    int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(SampleData));
    if (bytes < 0 || static_cast<int64_t>(static_cast<size_t>(bytes)) != bytes)
        return false;
    if (bytes == 0)
        return true;
    s->buffer.data_buffer = static_cast<SampleData *>(malloc(static_cast<size_t>(bytes)));
    return s->buffer.data_buffer != nullptr;
}

} // namespace

void sampler_init(Sampler *s, const I2CBus *bus)
{
    s->bus = bus;
    s->thread_id = 0;
    s->sample_interval_us = 0;
    s->sample_count = 0;
    std::construct_at(&s->samples_ready, 0);
    std::construct_at(&s->stop_sampling, 0);
    s->buffer.data_buffer = nullptr;
    std::construct_at(&s->buffer_index, 0);
    std::construct_at(&s->failed_reads, 0);
    pthread_mutex_init(&s->pinning, nullptr);
}

void sampler_destroy(Sampler *s)
{
    sampler_release(s);
    pthread_mutex_destroy(&s->pinning);
    std::destroy_at(&s->samples_ready);
    std::destroy_at(&s->stop_sampling);
    std::destroy_at(&s->buffer_index);
    std::destroy_at(&s->failed_reads);
}

void sampler_stop(Sampler *s)
{
    if (s->thread_id == 0)
        return;
    s->stop_sampling.store(1, std::memory_order_release);
    pthread_join(s->thread_id, nullptr);
    s->thread_id = 0;
}

void sampler_release(Sampler *s)
{
    sampler_stop(s);
    free(s->buffer.data_buffer);
    s->buffer.data_buffer = nullptr;
    s->buffer_index.store(0, std::memory_order_release);
}

SamplerStart sampler_start(Sampler *s, int interval_us, int count, int *error)
{
    s->sample_interval_us = interval_us;
    s->sample_count = count;
    s->buffer_index.store(0, std::memory_order_release);
    s->failed_reads.store(0, std::memory_order_release);

    if (!allocate_buffer(s, count))
        return SamplerStart::no_memory;

    s->samples_ready.store(0, std::memory_order_release);
    s->stop_sampling.store(0, std::memory_order_release);

    pthread_t thread;
    pthread_mutex_lock(&s->pinning);
    if (pthread_create(&thread, nullptr, sampling_thread, s) != 0) {
        pthread_mutex_unlock(&s->pinning);
        free(s->buffer.data_buffer);
        s->buffer.data_buffer = nullptr;
        return SamplerStart::no_thread;
    }
    s->thread_id = thread;

    // The sampler already runs; when pinning fails it goes on unpinned and
    // stays recorded, so the release joins it as usual.
    int rc = set_cpu_affinity(s->thread_id, SAMPLER_CPU);
    pthread_mutex_unlock(&s->pinning);
    if (rc != 0) {
        *error = rc;
        return SamplerStart::not_pinned;
    }
    return SamplerStart::started;
}

int sampler_count(const Sampler *s)
{
    return s->buffer_index.load(std::memory_order_acquire);
}

SampleData sampler_sample_at(const Sampler *s, int index)
{
    return s->buffer.data_buffer[index];
}

bool sampler_complete(const Sampler *s)
{
    return s->samples_ready.load(std::memory_order_acquire) != 0;
}

int sampler_failed_reads(const Sampler *s)
{
    return s->failed_reads.load(std::memory_order_acquire);
}
