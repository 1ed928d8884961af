/* Preloaded into the native boardtag to inject faults the simulated board
 * cannot produce: short and failing EEPROM writes, and accept errors.
 *
 *   BT_SHIM_PWRITE_CHUNK=N     every pwrite writes at most N bytes
 *   BT_SHIM_PWRITE_FAIL_AT=K   the K-th pwrite (from 0) fails with EIO
 *   BT_SHIM_PWRITE_ZERO_AT=K   the K-th pwrite (from 0) writes nothing, returns 0
 *   BT_SHIM_ACCEPT_ERRNOS=a,b  the first accept calls fail with errno a, b, ...
 *   BT_SHIM_PWRITE_HOLD=PATH   every pwrite first creates PATH and waits (up to
 *                              60 s) until it is removed: the test acts while
 *                              a write is in progress
 */
/* The shim defines both pwrite and pwrite64: neither name may be redirected
 * to the other, whatever the build asks for. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

static long env_long(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text && *text ? strtol(text, NULL, 10) : fallback;
}

/* Creates path and waits until it is gone again. A signal handler may cut a
 * pause short; the wait goes on. */
static void hold(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
        close(fd);
    for (int i = 0; i < 6000 && access(path, F_OK) == 0; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

typedef ssize_t pwrite_fn(int, const void *, size_t, off_t);
typedef int accept_fn(int, struct sockaddr *, socklen_t *);

static ssize_t shim_pwrite(const char *real_name, int fd, const void *buf,
                           size_t count, off_t offset)
{
    static long calls;
    pwrite_fn *real = (pwrite_fn *)dlsym(RTLD_NEXT, real_name);
    long call = calls++;
    long chunk = env_long("BT_SHIM_PWRITE_CHUNK", 0);
    const char *hold_path = getenv("BT_SHIM_PWRITE_HOLD");
    if (hold_path && *hold_path)
        hold(hold_path);
    if (call == env_long("BT_SHIM_PWRITE_FAIL_AT", -1)) {
        errno = EIO;
        return -1;
    }
    if (call == env_long("BT_SHIM_PWRITE_ZERO_AT", -1))
        return 0;
    if (chunk > 0 && count > (size_t)chunk)
        count = (size_t)chunk;
    return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return shim_pwrite("pwrite", fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    return shim_pwrite("pwrite64", fd, buf, count, offset);
}

int accept(int fd, struct sockaddr *address, socklen_t *length)
{
    static int failed;
    const char *list = getenv("BT_SHIM_ACCEPT_ERRNOS");
    int index = 0;
    while (list && *list) {
        char *end;
        long error = strtol(list, &end, 10);
        if (end == list)
            break;
        if (index++ == failed) {
            failed++;
            errno = (int)error;
            return -1;
        }
        list = *end == ',' ? end + 1 : end;
    }
    accept_fn *real = (accept_fn *)dlsym(RTLD_NEXT, "accept");
    return real(fd, address, length);
}
