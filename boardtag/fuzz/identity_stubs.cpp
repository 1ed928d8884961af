// Stand-ins for the EEPROM writers and the eMMC update while fuzzing the
// dispatcher: nothing touches a device and no script is ever run. Each one
// checks that it was the callee the harness predicted, with the predicted
// data, and aborts otherwise.

#include "boardtag_eeprom.h"
#include "flash_image.h"
#include "fuzz_expectation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

FuzzExpectation g_expectation;

namespace {

int reached(ExpectedCall call, const char *data, int length)
{
    if (g_expectation.call != call || data == nullptr || length < 0 ||
        static_cast<size_t>(length) != strlen(g_expectation.data) ||
        memcmp(data, g_expectation.data, static_cast<size_t>(length)) != 0)
        abort();
    ++g_expectation.calls;
    // Vary the outcome with the data so that both replies are reached.
    g_expectation.callee_succeeded = !(length > 0 && data[0] == '!');
    if (!g_expectation.callee_succeeded) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

int eeprom_open() { return -1; }
int eeprom_close() { return -1; }

int write_sn_to_eeprom(const char *sn, int length)
{
    if (length > kSerialNumberFieldSize)
        abort();
    return reached(ExpectedCall::sn, sn, length) == 0 ? kSerialNumberFieldSize : -1;
}

int write_mac1_to_eeprom(const char *mac, int length)
{
    return reached(ExpectedCall::mac1, mac, length) == 0 ? kMacFieldSize : -1;
}

int write_mac2_to_eeprom(const char *mac, int length)
{
    return reached(ExpectedCall::mac2, mac, length) == 0 ? kMacFieldSize : -1;
}

int flash_image_proc()
{
    return reached(ExpectedCall::flash, "android", 7);
}
