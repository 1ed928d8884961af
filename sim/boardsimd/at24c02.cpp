// The AT24C02's side of the wire over its image file (at24c02.h).
#include "at24c02.h"

#include "devutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boardsim {

// Plays a small I2C EEPROM whose contents live in an image file, so writes outlast the process.
// Creation checks the options and the file before allocating, and returns null after a message on
// failure. A write sets the address counter and may change one page, a read continues from that
// counter, and the stop after a page write starts the busy time during which the address check
// returns false.
At24c02 *at24c02_create(const Options &opts)
{
    auto it = opts.find("eeprom-image");
    if (it == opts.end() || it->second.empty()) {
        std::fprintf(stderr, "boardsimd: eeprom: --eeprom-image=PATH is required\n");
        return nullptr;
    }
    bool write_cycle = true;
    auto timing = opts.find("eeprom-timing");
    if (timing != opts.end() && !parse_flag(timing->second, write_cycle)) {
        std::fprintf(stderr, "boardsimd: eeprom: eeprom-timing takes 0 or 1\n");
        return nullptr;
    }
    int fd = open(it->second.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    // The message is printed before the close, which could overwrite errno.
    if (fd < 0 || fstat(fd, &st) < 0) {
        std::fprintf(stderr, "boardsimd: eeprom: %s: %s\n", it->second.c_str(), std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != off_t(kAt24c02Size)) {
        std::fprintf(stderr, "boardsimd: eeprom: %s: not a %zu-byte file\n", it->second.c_str(), kAt24c02Size);
        close(fd);
        return nullptr;
    }
    auto *chip = new At24c02;
    chip->store_fd = fd;
    chip->write_cycle = write_cycle;
    return chip;
}

void at24c02_destroy(At24c02 *chip)
{
    if (!chip)
        return;
    close(chip->store_fd);
    delete chip;
}

bool at24c02_address(const At24c02 &chip, int64_t now) { return now >= chip.busy_until; }

bool at24c02_write(At24c02 &chip, const uint8_t *data, size_t n)
{
    if (n == 0)
        return true;  // the address alone: nothing changes
    // Kept even when no data follows: a one-byte write is how a master positions the next read.
    chip.counter = data[0];
    if (n == 1)
        return true;
    // Zero refuses data, a positive value is the number of page writes still accepted, and a
    // negative one never runs out.
    if (chip.nak_after == 0)
        return false;
    // The bytes all land in the counter's page, wrapping inside it.
    size_t base = chip.counter & ~(kAt24c02Page - 1);
    uint8_t page[kAt24c02Page];
    if (pread(chip.store_fd, page, sizeof page, off_t(base)) != ssize_t(sizeof page))
        return false;
    // With 8-byte pages, three bytes from 0x0E land at 0x0E, 0x0F and 0x08.
    for (size_t i = 1; i < n; i++) {
        page[chip.counter & (kAt24c02Page - 1)] = data[i];
        chip.counter = uint8_t(base | ((chip.counter + 1) & (kAt24c02Page - 1)));
    }
    if (pwrite(chip.store_fd, page, sizeof page, off_t(base)) != ssize_t(sizeof page))
        return false;
    if (chip.nak_after > 0)
        chip.nak_after--;
    chip.page_written = true;
    return true;
}

void at24c02_read(At24c02 &chip, uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // Stops at the end of the memory: 10 bytes from 250 are read as 6, then 4 from address 0.
        size_t run = std::min(n - done, kAt24c02Size - chip.counter);
        if (pread(chip.store_fd, buf + done, run, chip.counter) != ssize_t(run))
            std::memset(buf + done, 0xff, run);
        chip.counter = uint8_t(chip.counter + run);
        done += run;
    }
}

void at24c02_stop(At24c02 &chip, int64_t at)
{
    // Reads and bare address writes leave page_written false, so they cause no busy time.
    if (chip.page_written && chip.write_cycle)
        chip.busy_until = at + kAt24c02WriteCycleNs;
    chip.page_written = false;
}

} // namespace boardsim
