// Feeds arbitrary received bytes to the command dispatcher the way the
// service's receive loop does: at most 1023 bytes, always followed by a zero
// byte, with the received count (which may run past an embedded zero).

#include "network.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr size_t kMaxReceive = 1023;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The dispatcher traces every step to stdout; keep the terminal quiet.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy lets ASan catch any read past the terminating zero.
    size_t count = size < kMaxReceive ? size : kMaxReceive;
    char *received = static_cast<char *>(malloc(count + 1));
    if (received == nullptr)
        return 0;
    memcpy(received, data, count);
    received[count] = '\0';
    int result = network_func_handle(received, static_cast<unsigned int>(count));
    free(received);
    if (result != 0 && result != -1)
        __builtin_trap();
    return 0;
}
