#include "flash_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char kScriptDirectory[] = "/root";
constexpr char kPathSeparator[] = "/";
constexpr char kScriptName[] = "update-rk3568-emmc.sh";
constexpr char kShellPrefix[] = "bash ";
constexpr size_t kPathBufferSize = 64;
constexpr size_t kCommandBufferSize = 65;
constexpr size_t kMaxCommandLength = kCommandBufferSize - 1;

// Appends text to the zero-terminated contents of buffer if it fits.
bool append_text(char *buffer, size_t size, const char *text)
{
    size_t used = strlen(buffer);
    size_t length = strlen(text);
    if (used + length >= size)
        return false;
    memcpy(buffer + used, text, length + 1);
    return true;
}

} // namespace

int flash_image_proc()
{
    char path[kPathBufferSize] = {};
    if (!append_text(path, sizeof path, kScriptDirectory) ||
        !append_text(path, sizeof path, kPathSeparator) ||
        !append_text(path, sizeof path, kScriptName)) {
        puts("error: flash_image_proc too large command size.");
        return -1;
    }
    printf("info: cmd_path = %s \n", path);

    // bash would run the script without it, but an update script that has
    // lost its execute permission is taken as one that must not be started.
    if (access(path, X_OK) < 0) {
        printf("error: flash_image_proc error, %s.\n", strerror(errno));
        return -1;
    }

    char command[kCommandBufferSize] = {};
    append_text(command, sizeof command, kShellPrefix);
    if (strlen(kShellPrefix) + strlen(path) > kMaxCommandLength ||
        !append_text(command, sizeof command, path)) {
        puts("error: flash_image_proc too large command size.");
        return -1;
    }

    // What the script prints must follow what was printed so far.
    fflush(stdout);
    int status = system(command);
    if (status == -1) {
        puts("error: call system error!\r");
        return -1;
    }
    printf("info: exit system status value = [0x%x].\r\n",
           static_cast<unsigned int>(status));

    int exit_code = (status >> 8) & 0xff;
    if ((status & 0x7f) == 0) {
        if (exit_code == 0) {
            puts("info: run shell script successfully.\r");
            return 0;
        }
        printf("error: run shell script failed, script exit code: %d.\r\n",
               exit_code);
        return -1;
    }
    // Ended by a signal: the exit-code field is what gets reported.
    printf("error: exit status = [%d].\r\n", exit_code);
    return -1;
}
