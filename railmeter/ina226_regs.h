// Register access to an INA226 on an i2c-dev bus: 16-bit registers, each
// read as a pointer write and a data read in one combined transfer (repeated
// start), addressed in every request, so the slave address selected on the
// descriptor does not matter. Plain C library calls: these may run without
// the interpreter lock.
#pragma once

#include <cstdint>

// The register's content (0 to 65535), most significant byte first on the
// bus; -1 when the transfer fails, after a perror-form message on stderr,
// with errno as the transfer left it.
int read_reg(int file, uint8_t i2c_addr, uint8_t reg);

// 0 on success; -1 when the transfer fails, after a perror-form message on
// stderr, with errno as the transfer left it.
int write_reg(int file, uint8_t i2c_addr, uint8_t reg, uint16_t value);

// Reads count registers (at most 4) in one combined transfer, each pointer
// write followed by its read, so that nothing on the descriptor and no
// delay of the caller comes between them. 0 on success with values[i] the
// content of regs[i]; -1 as read_reg.
int read_regs(int file, uint8_t i2c_addr, const uint8_t *regs, int count, uint16_t *values);
