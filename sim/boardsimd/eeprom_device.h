// State of the EEPROM device shared by its filesystem (eeprom_fs.cpp) and
// its control verbs (eeprom_control.cpp); guarded by Eeprom::mu except the
// image file, which pread and pwrite reach directly.
#pragma once

#include "device.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace boardsim {

constexpr off_t kEepromSize = 256;  // AT24C02: 2 kbit
constexpr off_t kEepromPage = 8;    // bytes one write cycle programs

struct WriteRecord {
    int64_t t;
    off_t offset;
    size_t length; // as asked for
    ssize_t count; // bytes stored, or -errno
};

struct Eeprom {
    std::mutex mu;
    int image_fd = -1;
    int64_t started = 0;  // CLOCK_REALTIME ns: the nodes' times
    mode_t mode = 0600;
    bool timing = true;
    long khz = 400;
    off_t page = kEepromPage;
    int64_t busy_until = 0;  // CLOCK_MONOTONIC ns: end of the write cycle
    int fail_writes = 0, fail_writes_errno = EIO;
    int fail_opens = 0, fail_open_errno = EACCES;
    long nak_after = -1;  // page writes still acknowledged; -1: all of them
    uint64_t writes = 0, reads = 0, opens = 0;
    std::deque<WriteRecord> log;
};

// One control request of the EEPROM device (verbs in sim/boardsim/eeprom.py).
ControlReply eeprom_control(Eeprom &ee, const std::vector<std::string> &words);

} // namespace boardsim
