// State of the EEPROM device shared by its filesystem (eeprom_fs.cpp) and
// its control verbs (eeprom_control.cpp): the at24 driver's side, guarded
// by Eeprom::mu. The chip itself is on its bus, under the bus's lock.
#pragma once

#include "device.h"
#include "i2c_bus.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace boardsim {

struct WriteRecord {
    int64_t t;
    off_t offset;
    size_t length; // as asked for
    ssize_t count; // bytes stored, or -errno
};

struct Eeprom {
    // Fixed once the device is made, read without the lock.
    I2cBus *bus = nullptr;  // bus 5 with the AT24C02 (shared, not owned)
    int64_t started = 0;  // CLOCK_REALTIME ns: the nodes' times
    off_t page = off_t(kAt24c02Page);  // at24's write size: the device tree's page size, or 1
    // Guards the rest: the mode, the faults, the counts and the log.
    std::mutex mu;
    mode_t mode = 0600;
    int fail_writes = 0, fail_writes_errno = EIO;
    int fail_opens = 0, fail_open_errno = EACCES;
    uint64_t writes = 0, reads = 0, opens = 0;
    std::deque<WriteRecord> log;
};

// One control request of the EEPROM device (verbs in sim/boardsim/eeprom.py).
ControlReply eeprom_control(Eeprom &ee, const std::vector<std::string> &words);

} // namespace boardsim
