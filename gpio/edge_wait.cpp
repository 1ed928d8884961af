/*
 * Opens a pin's value file and blocks on it together with a wake descriptor, turning each outcome
 * of poll into a Wake. The first read happens at opening; after each edge the text is reread from
 * offset 0, which also arms the next wait.
 */
#include "edge_wait.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "sysfs_gpio.h"

namespace {

long read_value_from_start(int fd, char *data)
{
    off_t pos;
    do {
        // The previous read left the offset after the text, so reading on without this seek would
        // not return the new level.
        pos = lseek(fd, 0, SEEK_SET);
    } while (pos < 0 && errno == EINTR);
    if (pos < 0)
        return -1;
    return gpio_read_retrying(fd, data, VALUE_TEXT_LEN);
}

bool wake_fd_signalled(int wake_fd)
{
    // The caller still has to print the errno of its interrupted poll, which this poll could
    // overwrite.
    int saved = errno;
    struct pollfd pfd = {wake_fd, POLLIN, 0};
    bool signalled = poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
    errno = saved;
    return signalled;
}

} // namespace

int open_value_file(const char *pin, char *data)
{
    char path[GPIO_PATH_SIZE];
    gpio_attribute_path(path, pin, "value");
    int fd = gpio_open_retrying(path, O_RDONLY);
    if (fd < 0) {
        perror("Failed to open GPIO value file");
        return -1;
    }
    gpio_read_retrying(fd, data, VALUE_TEXT_LEN);
    return fd;
}

int make_wake_fd()
{
    // Non-blocking, so a write to a full counter fails instead of hanging a signal handler.
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signal_wake_fd(int wake_fd)
{
    int saved = errno;
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wake_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

Wake wait_for_edge(int fd, int wake_fd, char *data)
{
    struct pollfd pfds[2] = {{fd, POLLPRI, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(pfds, 2, -1);
    // Tested first: when an edge and a wake-up coincide, the edge is dropped.
    if (n > 0 && (pfds[1].revents & POLLIN))
        return Wake::woken;
    const struct pollfd &pfd = pfds[0];
    // poll counts a bad descriptor as ready (n is 1), so it is turned into a failure here.
    if (n >= 0 && (pfd.revents & POLLNVAL)) {
        // As select reports a descriptor that is not open.
        errno = EBADF;
        n = -1;
    }
    if (n < 0 && errno == EINTR && wake_fd_signalled(wake_fd))
        return Wake::woken; // the signal that interrupted the wait ended it
    if (n < 0) {
        perror("Failed to wait for interrupt");
        return Wake::wait_failed;
    }
    if (!(pfd.revents & POLLPRI))
        return Wake::nothing;
    return read_value_from_start(fd, data) < 0 ? Wake::edge_read_failed : Wake::edge;
}
