/* Station side of the provisioning figures: over one TCP connection, send
 * TEXT COUNT times, each time waiting for the reply, and time every round
 * trip.  Written in C so the client's own cost stays small and is the same
 * for every service it is pointed at.
 *
 *   tcp_client IP PORT WARM COUNT TEXT [exit]
 *
 * After WARM untimed commands it prints "warm" and waits for the host's
 * line (the host reads the service's counters meanwhile); after the COUNT
 * timed ones it prints "done" and waits again.  Then it prints
 * "total_ns replies_not_ok", its own "cpu" line over the timed commands and
 * one round trip in ns per line.  With "exit", the text "exit" is sent at
 * the end. */
#include "floorlib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#define MAX_COMMANDS 1000000
#define HOST_WAIT_MS 30000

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

/* One command and its reply; returns the round trip in ns, 1 in *bad when
 * the reply is not "ok". */
static long long command(int sock, const char *text, size_t len, long *bad)
{
    char reply[64];
    struct timespec t0 = now(CLOCK_MONOTONIC);
    if (send(sock, text, len, MSG_NOSIGNAL) != (ssize_t)len)
        die("send");
    ssize_t n = recv(sock, reply, sizeof reply, 0);
    if (n <= 0)
        die("recv");
    long long rtt = ts_ns(now(CLOCK_MONOTONIC)) - ts_ns(t0);
    if (n != 2 || memcmp(reply, "ok", 2) != 0)
        ++*bad;
    return rtt;
}

static void tell_host(const char *word)
{
    printf("%s\n", word);
    fflush(stdout);
    wait_host_line(HOST_WAIT_MS);
}

int main(int argc, char **argv)
{
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: tcp_client IP PORT WARM COUNT TEXT [exit]\n");
        return 2;
    }
    int port = (int)arg_long(argv[2], "PORT");
    long warm = arg_long(argv[3], "WARM");
    long count = arg_long(argv[4], "COUNT");
    if (count < 0 || count > MAX_COMMANDS)
        count = MAX_COMMANDS;
    const char *text = argv[5];
    size_t len = strlen(text);

    int sock = connect_with_retry(argv[1], port);
    struct timeval tv = {.tv_sec = 5};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    long not_ok = 0, warm_bad = 0;
    for (long i = 0; i < warm; i++)
        command(sock, text, len, &warm_bad);
    tell_host("warm");
    struct rusage before = usage_now();
    struct timespec t_begin = now(CLOCK_MONOTONIC);
    for (long i = 0; i < count; i++)
        rtt_ns[i] = (int)command(sock, text, len, &not_ok);
    long long total = ts_ns(now(CLOCK_MONOTONIC)) - ts_ns(t_begin);
    struct rusage after = usage_now();
    tell_host("done");
    if (argc == 7 && strcmp(argv[6], "exit") == 0)
        send(sock, "exit", 4, MSG_NOSIGNAL);
    close(sock);

    printf("%lld %ld\n", total, not_ok);
    print_usage(stdout, before, after);
    for (long i = 0; i < count; i++)
        printf("%d\n", rtt_ns[i]);
    return 0;
}
