/* Helpers shared by the floor programs: clocks, argument parsing, sysfs
 * line preparation.  Everything is static inline so each floor stays one
 * translation unit built with a single cc call. */
#ifndef BENCH_FLOORLIB_H
#define BENCH_FLOORLIB_H

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
