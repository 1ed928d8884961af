/* The least a provisioning service can do per command: on eth0, port PORT,
 * receive one text and answer "ok", touching nothing else.  Same socket
 * set-up as the real service (SO_BINDTODEVICE, SO_REUSEADDR, backlog 128),
 * one client at a time; a text containing "exit" ends it.
 *
 *   tcp_ok PORT DEADLINE_S [FIELD_LEN [OFFSET]]
 *
 * With FIELD_LEN, each command also writes a zero-padded field of that many
 * bytes at OFFSET (default 0) of the EEPROM contents file before the reply:
 * the responder plus the one write a provisioning command must do. */
#include "floorlib.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: tcp_ok PORT DEADLINE_S [FIELD_LEN [OFFSET]]\n");
        return 2;
    }
    int port = (int)arg_long(argv[1], "PORT");
    alarm((unsigned)arg_long(argv[2], "DEADLINE_S")); /* bounds the whole run */
    long field = argc >= 4 ? arg_long(argv[3], "FIELD_LEN") : 0;
    if (field < 0 || field > 80)
        field = 80;
    long offset = argc == 5 ? arg_long(argv[4], "OFFSET") : 0;
    if (offset < 0 || offset + field > 256)
        offset = 0;
    int eeprom = -1;
    if (field && (eeprom = open("/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom", O_RDWR)) < 0)
        die("eeprom");
    static char record[80];

    int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0)
        die("socket");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "eth0", sizeof ifr.ifr_name - 1);
    if (setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr) < 0)
        die("SO_BINDTODEVICE");
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        die("SO_REUSEADDR");
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port),
                             .sin_addr = {htonl(INADDR_ANY)}};
    if (bind(sock, (struct sockaddr *)&sa, sizeof sa) < 0)
        die("bind");
    if (listen(sock, 128) < 0)
        die("listen");
    printf("ready\n");
    fflush(stdout);

    static char buf[1024];
    for (;;) {
        int client = accept(sock, NULL, NULL);
        if (client < 0)
            die("accept");
        for (;;) {
            ssize_t n = recv(client, buf, sizeof buf - 1, 0);
            if (n <= 0)
                break;
            buf[n] = 0;
            if (strstr(buf, "exit")) {
                close(client);
                close(sock);
                return 0;
            }
            if (field) {
                memset(record, 0, sizeof record);
                memcpy(record, buf, (size_t)n < (size_t)field ? (size_t)n : (size_t)field);
                if (pwrite(eeprom, record, (size_t)field, offset) < 0)
                    die("pwrite");
            }
            send(client, "ok", 2, MSG_NOSIGNAL);
        }
        close(client);
    }
}
