#include "sampling.h"

#include "ina226_regs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr uint8_t CONFIG_REG = 0;
constexpr uint8_t SHUNT_VOLTAGE_REG = 1;
constexpr uint8_t BUS_VOLTAGE_REG = 2;
constexpr uint8_t MASK_ENABLE_REG = 6;
constexpr int CONVERSION_READY = 0x0008; // CVRF; reading Mask/Enable clears it
constexpr int SAMPLER_CPU = 3;

double seconds_of(const timespec &ts)
{
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1000000000.0;
}

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void count_failure(Sampler *s)
{
    s->failed_reads.store(s->failed_reads.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
}

// This thread is the only writer of buffer_index; the release store
// publishes the record written just before it.
void store_sample(Sampler *s, const SampleData &sample)
{
    int index = s->buffer_index.load(std::memory_order_relaxed);
    s->buffer.data_buffer[index] = sample;
    s->buffer_index.store(index + 1, std::memory_order_release);
}

void *finish_run(Sampler *s)
{
    s->samples_ready.store(1, std::memory_order_release);
    s->stop_sampling.store(1, std::memory_order_release);
    // Not before the start has pinned this thread.
    pthread_mutex_lock(&s->pinning);
    pthread_mutex_unlock(&s->pinning);
    return nullptr;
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
            count_failure(s);
        store_sample(s, SampleData{static_cast<uint16_t>(valid ? data : 0), valid, false, 0,
                                   start_ts});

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

    return finish_run(s);
}

// The conversion cycle of a configuration register value, in ns: the
// averages times the conversion times of the inputs its mode measures; 0
// in power-down.
int64_t cycle_ns_of(int config)
{
    static constexpr int64_t conversion_us[8] = {140, 204, 332, 588, 1100, 2116, 4156, 8244};
    static constexpr int64_t averages[8] = {1, 4, 16, 64, 128, 256, 512, 1024};
    int mode = config & 7;
    int64_t shunt = (mode & 1) ? conversion_us[(config >> 3) & 7] : 0;
    int64_t bus = (mode & 2) ? conversion_us[(config >> 6) & 7] : 0;
    if (mode == 0 || mode == 4)
        return 0;
    return averages[(config >> 9) & 7] * (shunt + bus) * 1000;
}

// Sleeps until the monotonic time until_ns, or less when a stop comes.
void wait_until(Sampler *s, int64_t until_ns)
{
    timespec until = {static_cast<time_t>(until_ns / 1000000000),
                      static_cast<long>(until_ns % 1000000000)};
    pthread_mutex_lock(&s->wake_lock);
    while (s->stop_sampling.load(std::memory_order_acquire) == 0 &&
           pthread_cond_timedwait(&s->wake, &s->wake_lock, &until) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&s->wake_lock);
}

// Waits for each conversion-ready flag and reads the results once, as the
// kernel's synchronous IIO capture does. Each poll reads Mask/Enable and the
// results in one combined transfer, the flag first: when it is set, the
// results that follow at once on the wire are that conversion's, however
// late this thread is, and the flag is clear again for the next one, so no
// conversion is stored twice (one that comes while the thread is held up is
// lost, and the time stamps show the gap). On a 400 kHz bus a poll of the
// shunt register takes 237 us, within the shortest cycle, 280 us.
//
// Between conversions the thread sleeps until shortly before the next one
// is due, counted from the last poll that found the flag clear, then polls
// until it is set: the chip's clock and this one drift apart, and a cycle
// that ends earlier than expected is then still found before the next one
// ends. The margin comes off every cycle, so polls that keep finding the
// flag set draw the schedule earlier until a clear one fixes it again.
void *capture_thread(void *arg)
{
    auto *s = static_cast<Sampler *>(arg);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int config = read_reg(s->bus->file, s->bus->addr, CONFIG_REG);
    if (config < 0)
        count_failure(s);
    int64_t cycle = config < 0 ? 0 : cycle_ns_of(config);
    // Only continuous modes convert on a schedule; triggered ones convert
    // when the configuration is written, power-down never.
    bool scheduled = config >= 0 && (config & 7) >= 5 && cycle > 0;
    int64_t margin = std::min<int64_t>(200000, cycle / 4);
    // Polls while the flag is clear, two to a margin: the results are read
    // well within their cycle and a poll is seldom wasted; a chip that does
    // not convert by itself, every millisecond.
    int64_t spacing = cycle > 0 ? margin / 2 : 1000000;

    const uint8_t poll[3] = {MASK_ENABLE_REG, SHUNT_VOLTAGE_REG, BUS_VOLTAGE_REG};
    const int poll_count = s->with_bus ? 3 : 2;

    // A flag still set from before the start belongs to an older conversion.
    if (read_reg(s->bus->file, s->bus->addr, MASK_ENABLE_REG) < 0)
        count_failure(s);
    int64_t due = monotonic_ns(); // the next poll
    int64_t reference = due;      // the last poll that found the flag clear
    int count = 0;
    while (count < s->sample_count && s->stop_sampling.load(std::memory_order_acquire) == 0) {
        int64_t polled = monotonic_ns();
        if (polled < due) {
            wait_until(s, due);
            continue; // a stop may have ended the wait
        }
        timespec start_ts;
        clock_gettime(CLOCK_REALTIME, &start_ts);
        uint16_t values[3] = {0, 0, 0};
        if (read_regs(s->bus->file, s->bus->addr, poll, poll_count, values) < 0) {
            // A conversion may be lost here: the gap stays in the record.
            count_failure(s);
            store_sample(s, SampleData{0, false, false, 0, start_ts});
            count++;
            due = polled + spacing;
            continue;
        }
        if ((values[0] & CONVERSION_READY) == 0) {
            reference = polled;
            due = polled + spacing;
            continue;
        }
        store_sample(s, SampleData{values[1], true, s->with_bus, values[2], start_ts});
        count++;
        if (scheduled) {
            reference += cycle - margin;
            due = reference;
        } else {
            due = polled + spacing;
        }
    }
    return finish_run(s);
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
    s->with_bus = false;
    pthread_mutex_init(&s->pinning, nullptr);
    pthread_mutex_init(&s->wake_lock, nullptr);
    // Capture deadlines are monotonic: a wall clock set back must not
    // stretch a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&s->wake, &attr);
    pthread_condattr_destroy(&attr);
}

void sampler_destroy(Sampler *s)
{
    sampler_release(s);
    pthread_mutex_destroy(&s->pinning);
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->wake_lock);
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
    // A capture asleep until its next poll wakes at once.
    pthread_mutex_lock(&s->wake_lock);
    pthread_cond_broadcast(&s->wake);
    pthread_mutex_unlock(&s->wake_lock);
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

namespace {

SamplerStart start_thread(Sampler *s, void *(*body)(void *), int count, int *error)
{
    s->buffer_index.store(0, std::memory_order_release);
    s->failed_reads.store(0, std::memory_order_release);

    if (!allocate_buffer(s, count))
        return SamplerStart::no_memory;

    s->samples_ready.store(0, std::memory_order_release);
    s->stop_sampling.store(0, std::memory_order_release);

    pthread_t thread;
    pthread_mutex_lock(&s->pinning);
    if (pthread_create(&thread, nullptr, body, s) != 0) {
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

} // namespace

SamplerStart sampler_start(Sampler *s, int interval_us, int count, int *error)
{
    s->sample_interval_us = interval_us;
    s->sample_count = count;
    s->with_bus = false;
    return start_thread(s, sampling_thread, count, error);
}

SamplerStart sampler_start_capture(Sampler *s, int count, bool with_bus, int *error)
{
    s->sample_interval_us = 0;
    s->sample_count = count;
    s->with_bus = with_bus;
    return start_thread(s, capture_thread, count, error);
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
