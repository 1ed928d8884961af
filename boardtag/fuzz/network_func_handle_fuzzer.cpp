// Feeds arbitrary received bytes to the command dispatcher the way the
// service's receive loop does: at most 1023 bytes, always followed by a zero
// byte, with the received count (which may run past an embedded zero). The
// harness splits each text itself and checks the dispatcher against that.

#include "fuzz_expectation.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxReceive = 1023;
constexpr size_t kMinCommandBytes = 13;
constexpr int kMaxTokens = 8;
constexpr size_t kSlot = 32;
constexpr size_t kStore = 256;

// The callee a text must reach, and its data, by the protocol's rules.
void predict(const char *text, size_t count, char *data, size_t data_size)
{
    g_expectation = {ExpectedCall::none, data, 0, false, false};
    data[0] = '\0';
    if (count < kMinCommandBytes)
        return;
    // One pass over the characters: a space ends a token, which must then
    // fit its 32-byte slot; the last one may run to the end of the store.
    const char *starts[kMaxTokens] = {text};
    size_t lengths[kMaxTokens] = {};
    int tokens = 1;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != ' ') {
            ++lengths[tokens - 1];
            continue;
        }
        if (lengths[tokens - 1] > kSlot - 1 || tokens == kMaxTokens)
            return; // refused: a token over its slot, or a ninth token
        starts[tokens++] = p + 1;
    }
    if (lengths[tokens - 1] + kSlot * static_cast<size_t>(tokens - 1) > kStore - 1)
        return; // refused: the last token runs past the store
    if (tokens < 3 || lengths[2] >= data_size)
        return;
    memcpy(data, starts[2], lengths[2]);
    data[lengths[2]] = '\0';
    auto word_is = [&](const char *word) {
        return lengths[1] == strlen(word) && memcmp(starts[1], word, lengths[1]) == 0;
    };
    if (word_is("sn") && lengths[2] <= 80)
        g_expectation.call = ExpectedCall::sn;
    else if (word_is("mac1") && lengths[2] == 12)
        g_expectation.call = ExpectedCall::mac1;
    else if (word_is("mac2") && lengths[2] == 12)
        g_expectation.call = ExpectedCall::mac2;
    else if (word_is("flash") && strcmp(data, "android") == 0)
        g_expectation.call = ExpectedCall::flash;
    else if (word_is("flash"))
        g_expectation.done_without_call = true; // nothing to flash: answered ok
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The dispatcher traces every step to stdout; keep the terminal quiet.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    // An exact-size copy lets ASan catch any read past the terminating zero.
    size_t count = size < kMaxReceive ? size : kMaxReceive;
    char *received = static_cast<char *>(malloc(count + 1));
    if (received == nullptr)
        return 0;
    memcpy(received, input, count);
    received[count] = '\0';

    static char data[kStore];
    predict(received, count, data, sizeof data);
    int result = network_func_handle(received, static_cast<unsigned int>(count));
    free(received);

    bool expected_call = g_expectation.call != ExpectedCall::none;
    if (g_expectation.calls != (expected_call ? 1 : 0))
        abort(); // a callee missed, or reached when it must not be
    bool success = expected_call ? g_expectation.callee_succeeded
                                 : g_expectation.done_without_call;
    if (result != (success ? 0 : -1))
        abort();
    return 0;
}
