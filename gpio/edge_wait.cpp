#include "edge_wait.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "sysfs_gpio.h"

namespace {

long read_value_from_start(int fd, char *data)
{
    off_t pos;
    do {
        pos = lseek(fd, 0, SEEK_SET);
    } while (pos < 0 && errno == EINTR);
    if (pos < 0)
        return -1;
    return gpio_read_retrying(fd, data, VALUE_TEXT_LEN);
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

Wake wait_for_edge(int fd, char *data)
{
    struct pollfd pfd = {fd, POLLPRI, 0};
    int n = poll(&pfd, 1, -1);
    if (n >= 0 && (pfd.revents & POLLNVAL)) {
        // As select reports a descriptor that is not open.
        errno = EBADF;
        n = -1;
    }
    if (n < 0) {
        perror("Failed to wait for interrupt");
        return Wake::wait_failed;
    }
    if (!(pfd.revents & POLLPRI))
        return Wake::nothing;
    return read_value_from_start(fd, data) < 0 ? Wake::edge_read_failed : Wake::edge;
}
