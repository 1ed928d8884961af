/* The least a sampler of the INA226 shunt register can do per sample: one
 * I2C_RDWR request (pointer write, repeated start, two-byte read) on
 * /dev/i2c-3, paced the way the railmeter sampler paces itself: the sleep
 * makes up for the cycle's own work only.
 *
 *   i2c_rdwr ADDR INTERVAL_US COUNT [SLACK_NS [CPU]]
 *
 * ADDR "none" leaves the bus out: the same loop paced the same way, with
 * nothing but the sleep, so its overshoot is the platform's own share.
 * SLACK_NS, when given and not negative, becomes the thread's timer slack
 * (prctl); the kernel's default is 50 us.  The loop pins itself to CPU (by
 * default 3, as the sampler does; -1 leaves it unpinned) when that CPU
 * exists.  It prints "ready" and waits for the host's line, runs, prints
 * "done" and waits again; then it prints the "cpu" line of the loop and per
 * sample the start stamp, the request's round trip in ns and the raw
 * value. */
#include "floorlib.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sched.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#define MAX_SAMPLES 2000000
#define HOST_WAIT_MS 60000

struct sample {
    struct timespec start;
    int32_t rtt_ns;
    uint16_t value;
};

static struct sample samples[MAX_SAMPLES];

static uint16_t read_reg(int fd, uint8_t addr, uint8_t reg)
{
    uint8_t buf[2] = {0, 0};
    struct i2c_msg msgs[2] = {
        {.addr = addr, .flags = 0, .len = 1, .buf = &reg},
        {.addr = addr, .flags = I2C_M_RD, .len = 2, .buf = buf},
    };
    struct i2c_rdwr_ioctl_data packets = {.msgs = msgs, .nmsgs = 2};
    if (ioctl(fd, I2C_RDWR, &packets) < 0)
        return 0;
    return (uint16_t)(buf[0] << 8 | buf[1]);
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: i2c_rdwr ADDR|none INTERVAL_US COUNT [SLACK_NS [CPU]]\n");
        return 2;
    }
    int bus = strcmp(argv[1], "none") != 0;
    uint8_t addr = bus ? (uint8_t)arg_long(argv[1], "ADDR") : 0;
    long interval_us = arg_long(argv[2], "INTERVAL_US");
    long count = arg_long(argv[3], "COUNT");
    if (count < 0 || count > MAX_SAMPLES)
        count = MAX_SAMPLES;
    long slack = argc >= 5 ? arg_long(argv[4], "SLACK_NS") : -1;
    if (slack >= 0 && prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) < 0)
        die("PR_SET_TIMERSLACK");
    long cpu = argc == 6 ? arg_long(argv[5], "CPU") : 3;
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET((int)cpu, &cpus);
        sched_setaffinity(0, sizeof cpus, &cpus); /* no such CPU: run unpinned */
    }

    int fd = bus ? open("/dev/i2c-3", O_RDWR) : -1;
    if (bus && fd < 0)
        die("/dev/i2c-3");
    printf("ready\n");
    fflush(stdout);
    wait_host_line(HOST_WAIT_MS);

    struct rusage before = usage_now();
    for (long i = 0; i < count; i++) {
        struct timespec start = now(CLOCK_REALTIME);
        uint16_t value = bus ? read_reg(fd, addr, 1) : 0;
        struct timespec stop = now(CLOCK_REALTIME);
        samples[i] = (struct sample){start, (int32_t)(ts_ns(stop) - ts_ns(start)), value};
        /* The remainder in ns, slept when at least 1 us and below the
         * interval, truncated to whole microseconds. */
        long long sleep_ns = interval_us * 1000LL - (ts_ns(stop) - ts_ns(start));
        if (sleep_ns >= 1000 && sleep_ns < interval_us * 1000LL)
            usleep((useconds_t)(sleep_ns / 1000));
    }
    struct rusage after = usage_now();
    if (bus)
        close(fd);
    printf("done\n");
    fflush(stdout);
    wait_host_line(HOST_WAIT_MS);

    print_usage(stdout, before, after);
    for (long i = 0; i < count; i++) {
        print_stamp(stdout, samples[i].start);
        printf(" %d %u\n", samples[i].rtt_ns, samples[i].value);
    }
    return 0;
}
