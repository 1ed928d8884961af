// boardtag: writes the board's identity (serial number, two MAC addresses)
// into its EEPROM, from the command line or, with "eth", from a production
// station over the network.

#include "boardtag_eeprom.h"
#include "network.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define PROGRAM_NAME "boardtag"

namespace {

// stdout is fully buffered: the "eth" service writes its trace out once per
// command and before each wait, the update is started only after it, and
// the SIGINT handler ends the program at once only while nothing is left in
// the buffer (network_postpone_interrupt).
char stdout_buffer[BUFSIZ];

void dump_usage()
{
    printf("usage: %s sn KXR512B030-21070002\n", PROGRAM_NAME);
    printf("       %s mac1 XXXXXXXXXXXX\n", PROGRAM_NAME);
    printf("       %s mac2 XXXXXXXXXXXX\n", PROGRAM_NAME);
    printf("       %s eth\n", PROGRAM_NAME);
    printf("       %s help\n", PROGRAM_NAME);
}

int usage_error()
{
    puts("\ncommand usage error!");
    dump_usage();
    return -1;
}

// Everything here is async-signal-safe; stdio is left alone, since the signal
// may have interrupted it. In the middle of the service's work the buffer may
// hold trace this handler cannot write; the service then delivers the signal
// again at its next wait, once the trace is out.
void terminal(int signal_number)
{
    (void)signal_number;
    if (network_postpone_interrupt())
        return;
    network_socket_stop();
    eeprom_close();
    static const char message[] = PROGRAM_NAME ": terminate!!!\n";
    ssize_t ignored = write(STDOUT_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(0);
}

// A value is checked against its field before anything is written: a serial
// number is never cut short silently.
bool value_fits(const char *value, const char *field_name, int field_size)
{
    if (strlen(value) <= static_cast<size_t>(field_size))
        return true;
    printf("error: %s longer than %d bytes.\n", field_name, field_size);
    return false;
}

int write_field_command(const char *value, const char *field_name,
                        int field_size, int (*writer)(const char *, int))
{
    if (!value_fits(value, field_name, field_size))
        return -1;
    return writer(value, static_cast<int>(strlen(value)));
}

int run_command(int argc, char **argv)
{
    const char *word = argv[1];
    const char *value = argc == 3 ? argv[2] : nullptr;
    bool is_write = strcmp(word, "sn") == 0 || strcmp(word, "mac1") == 0 ||
                    strcmp(word, "mac2") == 0;
    if (is_write && value == nullptr)
        return usage_error();

    if (strcmp(word, "sn") == 0)
        return write_field_command(value, "serial number", kSerialNumberFieldSize,
                                   write_sn_to_eeprom);
    if (strcmp(word, "mac1") == 0)
        return write_field_command(value, "mac1 address", kMacFieldSize,
                                   write_mac1_to_eeprom);
    if (strcmp(word, "mac2") == 0)
        return write_field_command(value, "mac2 address", kMacFieldSize,
                                   write_mac2_to_eeprom);
    if (strcmp(word, "eth") == 0)
        return network_boardtag_func_start();
    if (strcmp(word, "help") == 0) {
        dump_usage();
        return 0;
    }
    return usage_error();
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

    if (argc != 2 && argc != 3)
        return usage_error();

    if (eeprom_open() < 0) {
        printf("%s: open eeprom failed !!!\r\n", PROGRAM_NAME);
        return -1;
    }
    signal(SIGINT, terminal);

    int result = run_command(argc, argv);
    eeprom_close();
    return result;
}
