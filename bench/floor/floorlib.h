/* Helpers shared by the floor programs: clocks, argument parsing, sysfs
 * line preparation.  Everything is static inline so each floor stays one
 * translation unit built with a single cc call. */
#ifndef BENCH_FLOORLIB_H
#define BENCH_FLOORLIB_H

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static inline void die(const char *what)
{
    perror(what);
    exit(2);
}

static inline long arg_long(const char *text, const char *name)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || end == text || *end) {
        fprintf(stderr, "bad %s: %s\n", name, text);
        exit(2);
    }
    return v;
}

static inline struct timespec now(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

static inline long long ts_ns(struct timespec ts)
{
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline void print_stamp(FILE *out, struct timespec ts)
{
    fprintf(out, "%lld.%09ld", (long long)ts.tv_sec, ts.tv_nsec);
}

static inline struct rusage usage_now(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

static inline long long tv_us(struct timeval tv)
{
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

/* The process's CPU time and context switches between two readings, as the
 * line "cpu UTIME_US STIME_US VOLUNTARY INVOLUNTARY". */
static inline void print_usage(FILE *out, struct rusage a, struct rusage b)
{
    fprintf(out, "cpu %lld %lld %ld %ld\n", tv_us(b.ru_utime) - tv_us(a.ru_utime),
            tv_us(b.ru_stime) - tv_us(a.ru_stime), b.ru_nvcsw - a.ru_nvcsw,
            b.ru_nivcsw - a.ru_nivcsw);
}

/* Waits up to TIMEOUT_MS for the host's next line on standard input (or its
 * end) and reads it away. */
static inline void wait_host_line(int timeout_ms)
{
    struct pollfd pfd = {.fd = 0, .events = POLLIN};
    if (poll(&pfd, 1, timeout_ms) > 0) {
        char line[64];
        if (!fgets(line, sizeof line, stdin))
            return;
    }
}

/* One write of TEXT into a sysfs attribute; returns 0 or -errno. */
static inline int sysfs_store(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

/* Export LINE afresh as an input that signals both edges. */
static inline void prepare_input_line(const char *line)
{
    char path[96];
    sysfs_store("/sys/class/gpio/unexport", line); /* not exported is fine */
    if (sysfs_store("/sys/class/gpio/export", line) < 0)
        die("export");
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/direction", line);
    if (sysfs_store(path, "in") < 0)
        die("direction");
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/edge", line);
    if (sysfs_store(path, "both") < 0)
        die("edge");
}

#endif
