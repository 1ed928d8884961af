// Register access to an INA226 on an i2c-dev bus: one 16-bit register per
// call, addressed in every request, so the slave address selected on the
// descriptor does not matter.
#pragma once

#include <cstdint>

// The register's content, most significant byte first on the bus; 0 (after a
// perror-form message on stderr) when the transfer fails.
uint16_t read_reg(int file, uint8_t i2c_addr, uint8_t reg);

// Writes the register; a failed transfer only prints a perror-form message.
void write_reg(int file, uint8_t i2c_addr, uint8_t reg, uint16_t value);
