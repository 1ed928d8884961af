/*
 * Builds each register access as one I2C_RDWR ioctl: read_reg is a read_regs of one register,
 * write_reg sends a single message, and failures pass through report_failure so errno outlives
 * perror.
 */
#include "ina226_regs.h"

#include <cerrno>
#include <cstdio>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

namespace {

// perror, leaving errno as the failed transfer set it for the caller.
void report_failure(const char *text)
{
    int saved = errno;
    perror(text);
    errno = saved;
}

} // namespace

int read_regs(int file, uint8_t i2c_addr, const uint8_t *regs, int count, uint16_t *values)
{
    constexpr int most = 4;
    uint8_t pointers[most];
    uint8_t bufs[most][2] = {};
    i2c_msg messages[2 * most];
    // Checked before the loop, since a fifth register would overrun the fixed arrays; zero is
    // refused too, without touching the bus.
    if (count < 1 || count > most) {
        errno = EINVAL;
        report_failure("Failed to read from the i2c bus");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        // Copied because the message's buf is not const, while regs is.
        pointers[i] = regs[i];
        messages[2 * i] = {.addr = i2c_addr, .flags = 0, .len = 1, .buf = &pointers[i]};
        messages[2 * i + 1] = {.addr = i2c_addr, .flags = I2C_M_RD, .len = 2, .buf = bufs[i]};
    }
    i2c_rdwr_ioctl_data packets = {.msgs = messages, .nmsgs = static_cast<uint32_t>(2 * count)};

    if (ioctl(file, I2C_RDWR, &packets) < 0) {
        report_failure("Failed to read from the i2c bus");
        return -1;
    }
    // Reached only after success, so a failed transfer leaves values untouched; bytes 0x12, 0x34
    // give 0x1234.
    for (int i = 0; i < count; i++)
        values[i] = static_cast<uint16_t>(bufs[i][0] << 8 | bufs[i][1]);
    return 0;
}

int write_reg(int file, uint8_t i2c_addr, uint8_t reg, uint16_t value)
{
    // Pointer and data share one message: register 5 with 0x0A00 goes out as 05 0A 00.
    uint8_t buf[3] = {reg, static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value & 0xff)};

    i2c_msg message = {.addr = i2c_addr, .flags = 0, .len = 3, .buf = buf};
    i2c_rdwr_ioctl_data packets = {.msgs = &message, .nmsgs = 1};

    if (ioctl(file, I2C_RDWR, &packets) < 0) {
        report_failure("Failed to write to the i2c bus");
        return -1;
    }
    return 0;
}

int read_reg(int file, uint8_t i2c_addr, uint8_t reg)
{
    uint16_t value;
    // Widening the unsigned value to int keeps 0xFFFF as 65535, distinct from -1.
    return read_regs(file, i2c_addr, &reg, 1, &value) < 0 ? -1 : value;
}
