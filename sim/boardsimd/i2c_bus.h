// The board's simulated I2C buses, each an RK3568 (rk3x) controller: bus 3
// with INA226 slaves on it, bus 5 with the AT24C02; the transaction log,
// fault injection and bus timing. The FUSE front (i2c_fs.cpp) decodes the
// caller's requests into BusMsg lists, and the EEPROM's contents file
// (eeprom_fs.cpp) makes the at24 driver's; everything here works on the
// daemon's own copies.
#pragma once

#include "at24c02.h"
#include "device.h"
#include "ina226.h"

#include <linux/i2c.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace boardsim {

struct BusMsg {
    uint16_t addr;
    uint16_t flags;             // I2C_M_* as the caller gave them
    std::vector<uint8_t> data;  // bytes to write, or room for the bytes read
};

struct LoggedMsg {
    uint16_t addr, flags;
    size_t len;
    std::string data; // hex: written bytes, or the bytes returned by a read
};

struct LoggedTransfer {
    int64_t t;
    int err; // 0, or the errno the transfer failed with
    std::vector<LoggedMsg> msgs;
};

struct I2cBus {
    // Held for the whole of a transfer, its time on the wire included: one
    // transfer at a time, whichever of the bus's masters sends it.
    std::mutex wire;
    std::mutex mu;  // the rest, the chips' state among it
    std::map<unsigned, Ina226> devices;
    At24c02 *eeprom = nullptr;     // at kAt24c02Addr (bus 5); the bus owns it
    std::set<unsigned> busy;       // addresses a kernel driver holds
    int missing_errno = ENXIO;     // what a NAK of the address gives
    int fail_count = 0, fail_errno = ENXIO;
    bool timing = true;            // transfers take their time on the wire...
    long khz = 400;                // ...at this bus rate
    std::deque<LoggedTransfer> log;
};

// What the adapter reports to I2C_FUNCS (rk3x_i2c_func): plain I2C plus the
// SMBus commands the core emulates over it, PEC among them.
constexpr unsigned long kAdapterFuncs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_PROTOCOL_MANGLING;

// The i2c-dev client flags an SMBus command honours.
constexpr unsigned kClientPec = 0x04;  // I2C_CLIENT_PEC

// One combined transfer (repeated starts, one stop), messages in order; it
// stops at the first message that fails. Returns the number of messages, or
// -errno. Read messages get their data filled in.
int bus_transfer(I2cBus &bus, std::vector<BusMsg> &msgs);

// An SMBus command emulated with plain I2C messages as the kernel's i2c core
// does for adapters without SMBus hardware (i2c_smbus_xfer_emulated).
// flags: I2C_M_TEN and kClientPec of the caller's client; with PEC a write
// carries the CRC-8 of the message and a read takes one byte more and checks
// it (EBADMSG when it does not match). data is the caller's union
// i2c_smbus_data (may be null where the command takes none). Returns 0 or
// -errno.
int smbus_transfer(I2cBus &bus, uint16_t addr, unsigned flags, uint8_t read_write, uint8_t command,
                   uint32_t size, union i2c_smbus_data *data);

bool bus_address_busy(I2cBus &bus, unsigned long addr);

// An INA226 in its power-on state, powered on now.
Ina226 ina226_new();

// Bus 3 with its INA226 models ("ina226", "i2c-khz", "i2c-timing").
I2cBus *bus_create(const Options &opts);
// The EEPROM's bus 5 with the AT24C02 at 0x50, which the at24 driver holds
// ("eeprom-image", "eeprom-khz", "eeprom-timing": wire time and write cycle).
I2cBus *eeprom_bus_create(const Options &opts);
void bus_destroy(I2cBus *bus);
ControlReply bus_control(I2cBus &bus, const std::vector<std::string> &words);

} // namespace boardsim
