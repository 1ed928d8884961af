/*
 * Exports a pin afresh, then sets its direction and one further attribute, recording only the
 * first failure. Later steps still run after a failed one.
 */
#include "line_setup.h"

#include <cerrno>
#include <cstdio>

namespace {

// attribute null: the export file.
void note_step(LineSetupFailure *failure, int result, const char *pin, const char *attribute)
{
    // Results above 0 count as success; a nonzero err means an earlier step already failed and
    // keeps its record.
    if (result > 0 || failure->err != 0)
        return;
    failure->err = errno;
    if (attribute)
        gpio_attribute_path(failure->path, pin, attribute);
    else
        snprintf(failure->path, sizeof failure->path, "%s", "/sys/class/gpio/export");
}

} // namespace

void setup_line(const char *pin, const char *direction,
                int (*set)(const char *, const char *), const char *attribute,
                const char *text, LineSetupFailure *failure)
{
    failure->err = 0;
    failure->path[0] = '\0';
    // The result is not noted, so a failed unexport alone leaves err at 0.
    unexport_gpio(pin);
    note_step(failure, export_gpio(pin), pin, nullptr);
    note_step(failure, set_gpio_direction(pin, direction), pin, "direction");
    note_step(failure, set(pin, text), pin, attribute);
}
