#include "sysfs_gpio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char EXPORT_PATH[] = "/sys/class/gpio/export";
const char UNEXPORT_PATH[] = "/sys/class/gpio/unexport";

// Messages must not disturb the errno that callers report. The line goes out
// in one write even on an unbuffered stdout (puts would write the text and its
// line feed separately), so a line another thread prints cannot land inside it.
void say_line(const char *text)
{
    int saved = errno;
    fprintf(stdout, "%s\n", text); // printf("%s\n") would become puts
    errno = saved;
}

// The messages of one operation: the open fails, the transfer fails.
struct GpioMessages {
    const char *open_failed;
    const char *transfer_failed; // nullptr: the direction message, with the error text
};

void say_transfer_failed(const GpioMessages &msgs)
{
    if (msgs.transfer_failed) {
        say_line(msgs.transfer_failed);
        return;
    }
    int saved = errno;
    printf("Failed to set direction: %s\r\n", strerror(saved));
    errno = saved;
}

void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Writes text, without terminating zero or line feed, in one write call. A
// short write counts as success, as the kernel's sysfs stores take the whole
// buffer or refuse it.
int write_text(const char *path, const char *text, const GpioMessages &msgs)
{
    int fd = gpio_open_retrying(path, O_WRONLY);
    if (fd < 0) {
        say_line(msgs.open_failed);
        return -1;
    }
    size_t len = strlen(text);
    ssize_t n;
    do {
        n = write(fd, text, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        say_transfer_failed(msgs);
        close_keeping_errno(fd);
        return -1;
    }
    close(fd);
    return 1;
}

int write_attribute(const char *pin, const char *attribute, const char *text,
                    const GpioMessages &msgs)
{
    char path[GPIO_PATH_SIZE];
    gpio_attribute_path(path, pin, attribute);
    return write_text(path, text, msgs);
}

} // namespace

void gpio_attribute_path(char *path, const char *pin, const char *attribute)
{
    snprintf(path, GPIO_PATH_SIZE, "/sys/class/gpio/gpio%s/%s", pin, attribute);
}

int gpio_open_retrying(const char *path, int flags)
{
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t gpio_read_retrying(int fd, char *buf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int export_gpio(const char *pin)
{
    return write_text(EXPORT_PATH, pin,
                      {"Failed to open export for writing\r", "Failed to export gpio\r"});
}

int unexport_gpio(const char *pin)
{
    return write_text(UNEXPORT_PATH, pin,
                      {"Failed to open unexport for writing\r", "Failed to unexport gpio\r"});
}

int set_gpio_direction(const char *pin, const char *direction)
{
    return write_attribute(pin, "direction", direction,
                           {"Failed to open gpio direction for writing\r", nullptr});
}

int set_gpio_edge(const char *pin, const char *edge)
{
    return write_attribute(pin, "edge", edge,
                           {"Failed to open gpio edge for writing\r", "Failed to set edge\r"});
}

int set_gpio_level(const char *pin, const char *level)
{
    return write_attribute(pin, "value", level,
                           {"Failed to set gpio value\r", "Failed to set level\r"});
}

int read_gpio_level(const char *pin, char *buf)
{
    char path[GPIO_PATH_SIZE];
    gpio_attribute_path(path, pin, "value");
    int fd = gpio_open_retrying(path, O_RDONLY);
    if (fd < 0) {
        say_line("Failed to read gpio pin\r");
        return -1;
    }
    if (gpio_read_retrying(fd, buf, GPIO_LEVEL_BUF_SIZE) < 0) {
        say_line("Failed to read pin\r");
        close_keeping_errno(fd);
        return -1;
    }
    close(fd);
    return 1;
}
