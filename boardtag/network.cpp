#include "network.h"

#include "boardtag_eeprom.h"
#include "flash_image.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

volatile sig_atomic_t sockfd = -1;
volatile sig_atomic_t clientfd = -1;

namespace {

constexpr char kInterfaceName[] = "eth0";
constexpr unsigned short kServicePort = 37774;
constexpr int kListenBacklog = 128;
// The option value is an interface-request record; the kernel reads only its
// leading name field.
constexpr socklen_t kInterfaceRecordSize = 32;
static_assert(sizeof(struct ifreq) >= kInterfaceRecordSize);

constexpr int kMinCommandBytes = 13;
constexpr int kMaxTokens = 8;
constexpr int kTokenSlotSize = 32;

// One received text: a receive takes at most sizeof - 1 bytes, so the text
// always ends in a zero byte inside the buffer.
char szRecvBuf[1024];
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

// Writes the concatenated texts to standard output with one write(2), so that
// it is safe inside a signal handler and cannot interleave with a stdio write
// it interrupted. Only texts ending in a line feed are printed through stdio,
// so with stdout line-buffered nothing of it is pending here.
void write_message(const char *first, const char *second = "",
                   const char *third = "")
{
    char message[256];
    size_t used = 0;
    const char *parts[] = {first, second, third};
    for (const char *part : parts) {
        size_t length = strlen(part);
        if (length > sizeof message - used)
            length = sizeof message - used;
        memcpy(message + used, part, length);
        used += length;
    }
    ssize_t ignored = write(STDOUT_FILENO, message, used);
    (void)ignored;
}

// strerror's text without its locale machinery, so usable in a signal handler.
const char *error_text(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

// Shuts the socket down and closes it; the variable holds -1 afterwards.
// Its messages have no line end of their own.
void network_socket_close(volatile sig_atomic_t *socket_variable)
{
    int descriptor = *socket_variable;
    *socket_variable = -1;
    if (descriptor <= 0) {
        write_message("error: fd parameter error!");
        return;
    }
    if (shutdown(descriptor, SHUT_RDWR) != 0) {
        write_message("error: shutdown socket fd error, ", error_text(errno), "!");
        return;
    }
    if (close(descriptor) != 0)
        write_message("error: close socket fd error, ", error_text(errno), "!");
}

// Closes the connection being served and forgets its number.
void close_client()
{
    int descriptor = clientfd;
    clientfd = -1;
    close(descriptor);
}

// Errors of accept(2) that concern only the one pending connection: Linux
// passes a connection's pending network error on through accept, which is
// then to be retried like EAGAIN.
bool accept_error_is_transient(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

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
    if (strcmp(data, "android") == 0)
        return flash_image_proc();
    // Answering "ok" here would tell the station a flash happened.
    printf("error: unknown image [%s], only android can be flashed.\n", data);
    return -1;
}

void send_reply(int result)
{
    // MSG_NOSIGNAL: a peer that has gone must not end the service; the next
    // receive finds the connection ended.
    if (result == 0)
        send(clientfd, "ok", 2, MSG_NOSIGNAL);
    else
        send(clientfd, "error", 5, MSG_NOSIGNAL);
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

void network_socket_stop()
{
    if (clientfd > 0)
        close(clientfd);
    if (sockfd > 0)
        network_socket_close(&sockfd);
}

namespace {

// Creates the listening socket on eth0; 0, or -1 with the socket released.
int open_listening_socket()
{
    sockfd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sockfd < 0) {
        puts("error: init socket error!");
        return -1;
    }

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kServicePort);

    struct ifreq interface;
    memset(&interface, 0, sizeof interface);
    memcpy(interface.ifr_name, kInterfaceName, sizeof kInterfaceName);

    if (setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, &interface,
                   kInterfaceRecordSize) < 0) {
        printf("error: set %s socket BINDTODEVICE option error, %s!\n",
               kInterfaceName, strerror(errno));
        close(sockfd);
        sockfd = -1;
        return -1;
    }

    puts("start to set reuse the port.");
    int reuse = 1;
    if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        printf("error: set %s socket REUSEADDR option error, %s!\n",
               kInterfaceName, strerror(errno));
        close(sockfd);
        sockfd = -1;
        return -1;
    }

    if (bind(sockfd, reinterpret_cast<struct sockaddr *>(&address),
             sizeof address) < 0) {
        printf("error: bind to port %d error, %s!\n", ntohs(address.sin_port),
               strerror(errno));
        close(sockfd);
        sockfd = -1;
        return -1;
    }

    if (listen(sockfd, kListenBacklog) != 0) {
        printf("error: listen socket error, %s!\n", strerror(errno));
        network_socket_close(&sockfd);
        return -1;
    }
    return 0;
}

// Waits for the next client and makes it clientfd; 0, or -1 when accept
// failed for good.
int accept_client()
{
    for (;;) {
        struct sockaddr_in peer;
        memset(&peer, 0, sizeof peer);
        socklen_t peer_length = sizeof peer;
        clientfd = accept(sockfd, reinterpret_cast<struct sockaddr *>(&peer),
                          &peer_length);
        if (clientfd > 0)
            return 0;
        if (clientfd < 0 && accept_error_is_transient(errno))
            continue;
        printf("error: accept socket error, %s!\n", strerror(errno));
        return -1;
    }
}

} // namespace

int network_boardtag_func_start()
{
    if (open_listening_socket() != 0)
        return -1;

    bool running = true;
    while (running) {
        if (accept_client() != 0) {
            network_socket_close(&sockfd);
            return -1;
        }
        while (running) {
            memset(szRecvBuf, 0, sizeof szRecvBuf);
            ssize_t received = recv(clientfd, szRecvBuf, sizeof szRecvBuf - 1, 0);
            if (received <= 0) {
                printf("error: recv socket error, %s!\n", strerror(errno));
                close_client();
                break;
            }
            printf("data received: %s, len is %d.\n", szRecvBuf,
                   static_cast<int>(received));
            if (strstr(szRecvBuf, "exit") != nullptr) {
                close_client();
                running = false;
                break;
            }
            send_reply(network_func_handle(szRecvBuf,
                                           static_cast<unsigned int>(received)));
        }
    }

    network_socket_close(&sockfd);
    puts("Finish network function.");
    return 0;
}
