// Sysfs GPIO class access ("/sys/class/gpio"): one open, one transfer and one
// close per call, no state kept between calls, safe to call from any thread.
// Every function returns 1 on success and -1 on failure; on failure it has
// printed its message on standard output and left errno as the failing call
// set it.
#pragma once

#include <sys/types.h>

// The line's number in the kernel's global GPIO numbering, as text. It is
// written and inserted into paths unchanged: the kernel judges it.
int export_gpio(const char *pin);
int unexport_gpio(const char *pin);

// direction: "in" or "out". edge: "none", "rising", "falling" or "both".
int set_gpio_direction(const char *pin, const char *direction);
int set_gpio_edge(const char *pin, const char *edge);

// level: "0" or "1".
int set_gpio_level(const char *pin, const char *level);

// One read of at most GPIO_LEVEL_BUF_SIZE bytes into buf, which must hold that
// many. No terminating zero is added; after a successful read buf[0] is '0' or
// '1' and buf[1] the kernel's line feed, the rest is left as it was.
constexpr int GPIO_LEVEL_BUF_SIZE = 8;
int read_gpio_level(const char *pin, char *buf);

// Path buffer size of a line's attribute files; longer paths are cut and the
// open of the cut path decides the outcome.
constexpr int GPIO_PATH_SIZE = 64;

// "/sys/class/gpio/gpio<pin>/<attribute>" into path (GPIO_PATH_SIZE bytes).
void gpio_attribute_path(char *path, const char *pin, const char *attribute);

// open(2) and read(2) that retry when a signal interrupts them.
int gpio_open_retrying(const char *path, int flags);
ssize_t gpio_read_retrying(int fd, char *buf, size_t len);
