#include "network.h"

#include "protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Listening socket and the connection being served; -1 while not open. Read
// by the SIGINT handler, hence volatile sig_atomic_t (an int).
volatile sig_atomic_t sockfd = -1;
volatile sig_atomic_t clientfd = -1;

// The trace goes to stdout's buffer and is written out before every wait
// (for a client, for a text), so that one command costs one write. SIGINT
// ends the service at once only while it waits, when nothing is left in the
// buffer; at any other time the handler, which cannot write the buffer out,
// leaves the signal for the next wait to deliver.
volatile sig_atomic_t interrupt_at_once = 1;
volatile sig_atomic_t interrupt_postponed = 0;

constexpr char kInterfaceName[] = "eth0";
constexpr unsigned short kServicePort = 37774;
constexpr int kListenBacklog = 128;
// The option value is an interface-request record; the kernel reads only its
// leading name field.
constexpr socklen_t kInterfaceRecordSize = 32;
static_assert(sizeof(struct ifreq) >= kInterfaceRecordSize);

// One received text: a receive takes at most sizeof - 1 bytes, so the text
// always ends in a zero byte inside the buffer.
char szRecvBuf[1024];

// Writes the concatenated texts to standard output with one write(2), so that
// it is safe inside a signal handler and cannot interleave with a stdio write
// it interrupted. Outside the handler stdout's buffer is written out first
// (close_listening_socket), and the handler runs only when it is empty.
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

// The trace so far is written out, then the listening socket closed.
void close_listening_socket()
{
    fflush(stdout);
    network_socket_close(&sockfd);
}

// A wait begins: the trace is written out, and a SIGINT that came since the
// last wait is delivered now.
void wait_begins()
{
    fflush(stdout);
    interrupt_at_once = 1;
    if (interrupt_postponed) {
        interrupt_postponed = 0;
        raise(SIGINT);
    }
}

void wait_ends()
{
    interrupt_at_once = 0;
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

bool network_postpone_interrupt()
{
    if (interrupt_at_once)
        return false;
    interrupt_postponed = 1;
    return true;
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
        close_listening_socket();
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
        wait_begins();
        clientfd = accept(sockfd, reinterpret_cast<struct sockaddr *>(&peer),
                          &peer_length);
        wait_ends();
        if (clientfd > 0)
            return 0;
        if (clientfd < 0 && accept_error_is_transient(errno))
            continue;
        printf("error: accept socket error, %s!\n", strerror(errno));
        return -1;
    }
}

// What the service does after one receive.
enum class Next { serve, accept, stop };

// Traces and carries out what one receive brought: an error or the end of
// the connection, "exit", or a command, which is answered.
Next take_text(ssize_t received)
{
    if (received <= 0) {
        printf("error: recv socket error, %s!\n", strerror(errno));
        close_client();
        return Next::accept;
    }
    printf("data received: %s, len is %d.\n", szRecvBuf, static_cast<int>(received));
    if (strstr(szRecvBuf, "exit") != nullptr) {
        close_client();
        return Next::stop;
    }
    int result = network_func_handle(szRecvBuf, static_cast<unsigned int>(received));
    // The command's trace in one write, ahead of its reply: a station that
    // has its answer finds the trace written.
    fflush(stdout);
    send_reply(result);
    return Next::serve;
}

int serve()
{
    if (open_listening_socket() != 0)
        return -1;

    Next next = Next::accept;
    while (next != Next::stop) {
        if (accept_client() != 0) {
            close_listening_socket();
            return -1;
        }
        do {
            memset(szRecvBuf, 0, sizeof szRecvBuf);
            wait_begins();
            ssize_t received = recv(clientfd, szRecvBuf, sizeof szRecvBuf - 1, 0);
            wait_ends();
            next = take_text(received);
        } while (next == Next::serve);
    }

    close_listening_socket();
    puts("Finish network function.");
    return 0;
}

} // namespace

int network_boardtag_func_start()
{
    interrupt_at_once = 0;
    int result = serve();
    wait_begins();
    return result;
}
