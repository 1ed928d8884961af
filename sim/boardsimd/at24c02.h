// The AT24C02 serial EEPROM at 0x50 on the board's bus 5, as the wire sees
// it (Microchip's AT24C01C/AT24C02C datasheet): 256 bytes in 8-byte pages
// behind an 8-bit word address counter. Its one store is the board's image
// file. Everything that reaches the chip goes over its bus (i2c_bus.h),
// whose lock guards it: the at24 driver's contents file (eeprom_fs.cpp)
// and i2c-dev's /dev/i2c-5 (i2c_fs.cpp) alike, so both see the same bytes,
// the same counter and the same write cycles. The control verbs read and
// write the store directly, as a programmer would.
//
// The chip's side of a message:
//   address  acknowledged, except while the chip programs: from the stop
//            condition after a page write it takes 5 ms (tWR) and answers
//            nothing, so a master polls its address until it acknowledges
//   write    the first byte sets the word address; each byte after it is
//            stored there, and the counter moves on within its 8-byte page,
//            so the ninth byte of a page write lands on the page's first
//   read     from the counter on, over the whole array: 255 rolls over to 0
//   refused  with nak_after set, the chip acknowledges that many page writes
//            (writes with data after the word address), then NAKs the data
//            of every later one, storing nothing, until set again
// A store the image file refuses (a fault of the host, not of the chip)
// reads as 0xFF and NAKs the write.
#pragma once

#include "device.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

constexpr unsigned kAt24c02Addr = 0x50;
constexpr size_t kAt24c02Size = 256;
constexpr size_t kAt24c02Page = 8;
constexpr int64_t kAt24c02WriteCycleNs = 5000000;  // tWR, the datasheet's longest

struct At24c02 {
    int store_fd = -1;         // the image file, kAt24c02Size bytes
    uint8_t counter = 0;       // the word address counter
    bool page_written = false; // a page write waits for the stop condition
    bool write_cycle = true;   // programming takes tWR (false: none)
    int64_t busy_until = 0;    // CLOCK_MONOTONIC ns: end of the write cycle
    long nak_after = -1;       // page writes still acknowledged; -1: all
};

// The chip over the image file named by the "eeprom-image" option (a
// 256-byte regular file), with its write cycle unless "eeprom-timing=0";
// nullptr after a message on stderr.
At24c02 *at24c02_create(const Options &opts);
void at24c02_destroy(At24c02 *chip);

// Whether the chip acknowledges its address at CLOCK_MONOTONIC time now.
bool at24c02_address(const At24c02 &chip, int64_t now);
// A write message's bytes after the address; false when the chip NAKs them.
bool at24c02_write(At24c02 &chip, const uint8_t *data, size_t n);
// A read message's n bytes.
void at24c02_read(At24c02 &chip, uint8_t *buf, size_t n);
// The stop condition that ends a transfer, at CLOCK_MONOTONIC time `at`: a
// page written in the transfer starts the write cycle.
void at24c02_stop(At24c02 &chip, int64_t at);

} // namespace boardsim
