/* The least a sysfs GPIO edge watcher can do per edge: poll for POLLPRI,
 * seek to 0, read the value, read the wall clock.  Its stamps are the floor
 * that the watchers of the kit are measured against.
 *
 *   gpio_poll LINE COUNT DEADLINE_MS QUIET_MS
 *
 * Prepares LINE (input, edge "both"), prints "ready", then stamps up to
 * COUNT edges.  It stops early when no edge came for QUIET_MS after the
 * first one, or DEADLINE_MS after "ready".  Then it waits for the host's
 * "dump" line and prints the "cpu" line of the loop (from "ready" to its
 * last edge) and one stamp per line. */
#include "floorlib.h"

#include <poll.h>

#define MAX_EDGES 100000

static struct timespec stamps[MAX_EDGES];

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: gpio_poll LINE COUNT DEADLINE_MS QUIET_MS\n");
        return 2;
    }
    const char *line = argv[1];
    long count = arg_long(argv[2], "COUNT");
    long deadline_ms = arg_long(argv[3], "DEADLINE_MS");
    long quiet_ms = arg_long(argv[4], "QUIET_MS");
    if (count < 0 || count > MAX_EDGES)
        count = MAX_EDGES;

    prepare_input_line(line);
    char path[96];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/value", line);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        die("open value");
    char buf[2];
    if (read(fd, buf, sizeof buf) < 0) /* clears the event of the fresh open */
        die("read value");
    struct rusage before = usage_now();
    printf("ready\n");
    fflush(stdout);

    long long end_ns = ts_ns(now(CLOCK_MONOTONIC)) + deadline_ms * 1000000LL;
    long n = 0;
    struct pollfd pfd = {.fd = fd, .events = POLLPRI};
    while (n < count) {
        long long left_ms = (end_ns - ts_ns(now(CLOCK_MONOTONIC))) / 1000000LL;
        if (left_ms <= 0)
            break;
        int timeout = (int)(n && quiet_ms < left_ms ? quiet_ms : left_ms);
        int r = poll(&pfd, 1, timeout);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        lseek(fd, 0, SEEK_SET);
        if (read(fd, buf, sizeof buf) < 0)
            die("read value");
        clock_gettime(CLOCK_REALTIME, &stamps[n++]);
    }
    struct rusage after = usage_now();
    close(fd);
    sysfs_store("/sys/class/gpio/unexport", line);

    long long left_ms = (end_ns - ts_ns(now(CLOCK_MONOTONIC))) / 1000000LL;
    wait_host_line((int)(left_ms > 0 ? left_ms : 0) + 10000);
    print_usage(stdout, before, after);
    for (long i = 0; i < n; i++) {
        print_stamp(stdout, stamps[i]);
        putchar('\n');
    }
    return 0;
}
