// Stand-ins for the EEPROM writers and the eMMC update while fuzzing the
// dispatcher: nothing touches a device and no script is ever run. Each one
// checks what the dispatcher promises its callee and aborts otherwise.

#include "boardtag_eeprom.h"
#include "flash_image.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads every byte the writer was handed, so ASan sees a bad length at once.
int check_field(const char *text, int length, int field_size)
{
    if (text == nullptr || length < 0 || length > field_size)
        abort();
    char field[kSerialNumberFieldSize] = {};
    memcpy(field, text, static_cast<size_t>(length));
    if (strnlen(field, sizeof field) != static_cast<size_t>(length))
        abort(); // the handler's length must match the text
    // Vary the outcome with the data so both replies are reached.
    if (length > 0 && text[0] == '!') {
        errno = EIO;
        return -1;
    }
    return field_size;
}

} // namespace

int eeprom_open() { return -1; }
int eeprom_close() { return -1; }

int write_sn_to_eeprom(const char *sn, int length)
{
    return check_field(sn, length, kSerialNumberFieldSize);
}

int write_mac_to_eeprom(const char *mac, int length, int offset)
{
    if (length != 12 || (offset != 80 && offset != 112))
        abort();
    return check_field(mac, length, kMacFieldSize);
}

int write_mac1_to_eeprom(const char *mac, int length)
{
    return write_mac_to_eeprom(mac, length, 80);
}

int write_mac2_to_eeprom(const char *mac, int length)
{
    return write_mac_to_eeprom(mac, length, 112);
}

int flash_image_proc() { return 0; }
