// The bus side of an I2CHandle, shared by the Python type and the sampler:
// the descriptor of /dev/i2c-3 and the slave address. Plain data, written by
// the Python side only while no sampler runs.
#pragma once

#include <cstdint>

struct I2CBus {
    int file;     // descriptor of /dev/i2c-3, -1 while none is held
    uint8_t addr; // slave address, 0 until an initialisation succeeds
};
