/* Cost of one identity-field write into the EEPROM contents file, the part
 * of a provisioning command that the "ok" responder leaves out: seek to the
 * field, write it zero-padded.
 *
 *   eeprom_write COUNT FIELD_LEN [PAUSE_US]
 *
 * PAUSE_US spaces the writes as commands arriving over the network are
 * spaced, so that the simulator's daemon is as idle before each write as it
 * is when the service writes.  Output: one write time in ns per line. */
#include "floorlib.h"

#define EEPROM "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"
#define MAX_WRITES 100000

static int write_ns[MAX_WRITES];

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: eeprom_write COUNT FIELD_LEN [PAUSE_US]\n");
        return 2;
    }
    long count = arg_long(argv[1], "COUNT");
    long field = arg_long(argv[2], "FIELD_LEN");
    if (count < 0 || count > MAX_WRITES)
        count = MAX_WRITES;
    if (field < 1 || field > 80)
        field = 80;
    long pause_us = argc == 4 ? arg_long(argv[3], "PAUSE_US") : 0;
    int fd = open(EEPROM, O_RDWR);
    if (fd < 0)
        die(EEPROM);
    char buf[80];
    memset(buf, 0, sizeof buf);
    memcpy(buf, "BENCH0000001", 12);
    for (long i = 0; i < count; i++) {
        struct timespec t0 = now(CLOCK_MONOTONIC);
        if (lseek(fd, 0, SEEK_SET) < 0 || write(fd, buf, (size_t)field) < 0)
            die("write");
        write_ns[i] = (int)(ts_ns(now(CLOCK_MONOTONIC)) - ts_ns(t0));
        if (pause_us > 0)
            usleep((useconds_t)pause_us);
    }
    close(fd);
    for (long i = 0; i < count; i++)
        printf("%d\n", write_ns[i]);
    return 0;
}
