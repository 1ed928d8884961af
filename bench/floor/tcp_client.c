/* Station side of the provisioning figures: over one TCP connection, send
 * TEXT COUNT times, each time waiting for the reply, and time every round
 * trip.  Written in C so the client's own cost stays small and is the same
 * for every service it is pointed at.
 *
 *   tcp_client IP PORT COUNT TEXT [exit]
 *
 * Output: "total_ns replies_not_ok", then one round trip in ns per line.
 * With "exit", the text "exit" is sent after the last command. */
#include "floorlib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#define MAX_COMMANDS 1000000

static int rtt_ns[MAX_COMMANDS];

static int connect_with_retry(const char *ip, int port)
{
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1)
        die("inet_pton");
    for (int attempt = 0; attempt < 500; attempt++) { /* the service may still be starting */
        int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (sock < 0)
            die("socket");
        if (connect(sock, (struct sockaddr *)&sa, sizeof sa) == 0)
            return sock;
        close(sock);
        usleep(10000);
    }
    die("connect");
    return -1;
}

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: tcp_client IP PORT COUNT TEXT [exit]\n");
        return 2;
    }
    int port = (int)arg_long(argv[2], "PORT");
    long count = arg_long(argv[3], "COUNT");
    if (count < 0 || count > MAX_COMMANDS)
        count = MAX_COMMANDS;
    const char *text = argv[4];
    size_t len = strlen(text);

    int sock = connect_with_retry(argv[1], port);
    struct timeval tv = {.tv_sec = 5};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    char reply[64];
    long not_ok = 0;
    struct timespec t_begin = now(CLOCK_MONOTONIC);
    for (long i = 0; i < count; i++) {
        struct timespec t0 = now(CLOCK_MONOTONIC);
        if (send(sock, text, len, MSG_NOSIGNAL) != (ssize_t)len)
            die("send");
        ssize_t n = recv(sock, reply, sizeof reply, 0);
        if (n <= 0)
            die("recv");
        rtt_ns[i] = (int)(ts_ns(now(CLOCK_MONOTONIC)) - ts_ns(t0));
        if (n != 2 || memcmp(reply, "ok", 2) != 0)
            not_ok++;
    }
    long long total = ts_ns(now(CLOCK_MONOTONIC)) - ts_ns(t_begin);
    if (argc == 6 && strcmp(argv[5], "exit") == 0)
        send(sock, "exit", 4, MSG_NOSIGNAL);
    close(sock);

    printf("%lld %ld\n", total, not_ok);
    for (long i = 0; i < count; i++)
        printf("%d\n", rtt_ns[i]);
    return 0;
}
