#include "protocol.h"

#include "boardtag_eeprom.h"
#include "flash_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kMinCommandBytes = 13;
constexpr int kMaxTokens = 8;
constexpr int kTokenSlotSize = 32;

// Token i is stored from byte 32 * i; the zeros of the cleared store end it.
char szArgValue[kMaxTokens * kTokenSlotSize];

int func_set_sn(const char *data, int length);
int func_set_mac1(const char *data, int length);
int func_set_mac2(const char *data, int length);
int func_flash_image(const char *data, int length);

struct func_handle_entry {
    char name[8];
    int (*handler)(const char *data, int length);
};

// The end is marked by the missing handler.
const func_handle_entry func_handle[] = {
    {"sn", func_set_sn},
    {"mac1", func_set_mac1},
    {"mac2", func_set_mac2},
    {"flash", func_flash_image},
    {"", nullptr},
};

// Splits text at every occurrence of separator into the token store and
// points list[0..count) at the tokens. Refuses (-1, nothing stored) when an
// argument is missing or the text exceeds the store: more than 8 tokens, a
// token other than the last over 31 characters, or a last token with index i
// over 255 - 32 * i characters.
int stringtokenizer(const char *text, const char *separator, int *count,
                    char **list)
{
    if (text == nullptr || separator == nullptr || count == nullptr ||
        list == nullptr || separator[0] == '\0')
        return -1;

    size_t separator_length = strlen(separator);
    const char *starts[kMaxTokens];
    size_t lengths[kMaxTokens];
    int tokens = 0;
    const char *rest = text;
    for (;;) {
        if (tokens == kMaxTokens)
            return -1;
        const char *found = strstr(rest, separator);
        size_t length = found != nullptr ? static_cast<size_t>(found - rest)
                                         : strlen(rest);
        size_t room = found != nullptr
            ? kTokenSlotSize - 1
            : sizeof szArgValue - 1 - static_cast<size_t>(tokens) * kTokenSlotSize;
        if (length > room)
            return -1;
        starts[tokens] = rest;
        lengths[tokens] = length;
        ++tokens;
        if (found == nullptr)
            break;
        rest = found + separator_length;
    }

    for (int i = 0; i < tokens; ++i) {
        char *slot = szArgValue + i * kTokenSlotSize;
        memcpy(slot, starts[i], lengths[i]);
        list[i] = slot;
    }
    *count = tokens;
    return 0;
}

// Reports a failed identity write; errno still holds the writer's reason.
int write_result(int written, const char *failure_format)
{
    if (written >= 0)
        return 0;
    printf(failure_format, strerror(errno));
    return -1;
}

int func_set_sn(const char *data, int length)
{
    printf("start to set device sn %s, size is %d.\n", data, length);
    if (length > kSerialNumberFieldSize) {
        puts("error: too large serial number length.");
        return -1;
    }
    return write_result(write_sn_to_eeprom(data, length),
                        "error: wrtie serial number error, %s.\n");
}

constexpr int kMacTextLength = 12;

int set_mac(const char *which, const char *data, int length,
            int (*writer)(const char *mac, int length))
{
    printf("start to set device %s address %s, size is %d.\n", which, data,
           length);
    if (length != kMacTextLength) {
        puts("error: mac address length error.");
        return -1;
    }
    return write_result(writer(data, kMacTextLength),
                        "error: wrtie mac address error, %s.\n");
}

int func_set_mac1(const char *data, int length)
{
    return set_mac("mac1", data, length, write_mac1_to_eeprom);
}

int func_set_mac2(const char *data, int length)
{
    return set_mac("mac2", data, length, write_mac2_to_eeprom);
}

int func_flash_image(const char *data, int length)
{
    (void)length;
    puts("start to flash image.");
    // Only "android" names an image; any other data is a request for
    // nothing, which the protocol answers as done.
    if (strcmp(data, "android") == 0)
        return flash_image_proc();
    return 0;
}

} // namespace

int network_func_handle(const char *text, unsigned int count)
{
    printf("cmd: %s\n", text);
    memset(szArgValue, 0, sizeof szArgValue);
    if (count < kMinCommandBytes) {
        puts("command size is too small!");
        return -1;
    }

    char *tokens[kMaxTokens];
    int token_count = 0;
    if (stringtokenizer(text, " ", &token_count, tokens) != 0) {
        puts("stringtokenizer error!");
        return -1;
    }
    if (token_count < 3) {
        puts("error: no such command!");
        return -1;
    }
    printf("devname: %s.\n", tokens[0]);
    printf("cmd: %s.\n", tokens[1]);
    printf("data: %s.\n", tokens[2]);

    for (const func_handle_entry *entry = func_handle; entry->handler != nullptr;
         ++entry) {
        if (strcmp(tokens[1], entry->name) == 0) {
            printf("func name: %s\n", entry->name);
            return entry->handler(tokens[2], static_cast<int>(strlen(tokens[2])));
        }
    }
    puts("error: no such command!");
    return -1;
}
