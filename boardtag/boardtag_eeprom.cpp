#include "boardtag_eeprom.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char kEepromPath[] = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom";
constexpr int kSerialNumberOffset = 0;
constexpr int kMac1Offset = 80;
constexpr int kMac2Offset = 112;

// Shared with the SIGINT handler, which may close the device at any point.
volatile sig_atomic_t fd = -1;

// Prints the failure line without letting stdio disturb errno, which the
// network handlers report right after the writer returns.
void report_write_failure()
{
    int saved_errno = errno;
    puts("Error: write eeprom error!\r");
    errno = saved_errno;
}

// Writes the whole buffer at the offset. pwrite keeps the descriptor's own
// position out of it, and the loop finishes a short write, so a field is
// never left half-written while the caller is told it succeeded.
int write_eeprom(int descriptor, const char *buffer, off_t offset, int count)
{
    int written = 0;
    while (written < count) {
        ssize_t result = pwrite(descriptor, buffer + written,
                                static_cast<size_t>(count - written),
                                offset + written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            report_write_failure();
            return -1;
        }
        if (result == 0) {
            // The device takes no more bytes: past its end.
            errno = ENOSPC;
            report_write_failure();
            return -1;
        }
        written += static_cast<int>(result);
    }
    return written;
}

// Lays the text out in a zero-padded field of field_size bytes and writes it.
int write_field(const char *text, int length, int field_size, int offset)
{
    if (length < 0 || length > field_size) {
        errno = EINVAL;
        report_write_failure();
        return -1;
    }
    char field[kSerialNumberFieldSize];
    memset(field, 0, sizeof field);
    if (length > 0)
        memcpy(field, text, static_cast<size_t>(length));
    return write_eeprom(fd, field, offset, field_size);
}

int write_mac_to_eeprom(const char *mac, int length, int offset)
{
    return write_field(mac, length, kMacFieldSize, offset);
}

} // namespace

int eeprom_open()
{
    fd = open(kEepromPath, O_RDWR);
    if (fd < 0)
        puts("eeprom_open: can't Open at24c02 eeprom !!!\r");
    return fd;
}

int eeprom_close()
{
    int descriptor = fd;
    if (descriptor <= 0)
        return -1;
    // Forget the number before closing, so that no later call (the SIGINT
    // handler after main's close) can close a descriptor reused since.
    fd = -1;
    close(descriptor);
    return 0;
}

int write_sn_to_eeprom(const char *sn, int length)
{
    return write_field(sn, length, kSerialNumberFieldSize, kSerialNumberOffset);
}

int write_mac1_to_eeprom(const char *mac, int length)
{
    return write_mac_to_eeprom(mac, length, kMac1Offset);
}

int write_mac2_to_eeprom(const char *mac, int length)
{
    return write_mac_to_eeprom(mac, length, kMac2Offset);
}
