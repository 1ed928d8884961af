"""Runs a command in a private copy of the mount tree without the other
boards' mounts:  python3 isolate.py BOARD_ID -- COMMAND ARGS...

bubblewrap binds / recursively and then re-applies the flags of every mount
below it, by path. Another board's netns file or FUSE mount that goes away in
between (a namespace file that is unlinked is detached in every mount
namespace) makes that fail with EINVAL. So bwrap starts from a private mount
namespace in which no later mount or unmount arrives and the other boards'
mounts under /run/netns and the boardsim state root are already gone.
"""

import ctypes
import os
import signal
import sys

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
VOLATILE_ROOTS = ("/run/netns/", "/run/boardsim/")


def _mount_points():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            yield line.split(" ")[4].encode().decode("unicode_escape")


def _ours(point, board_id):
    return (point.startswith(f"/run/boardsim/{board_id}/")
            or point in (f"/run/netns/{board_id}-b", f"/run/netns/{board_id}-s"))


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print("usage: isolate.py BOARD_ID -- COMMAND ARGS...", file=sys.stderr)
        return 2
    board_id, command = argv[1], argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0 or \
            libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        err = ctypes.get_errno()
        print(f"boardsim: private mount namespace: {os.strerror(err)}", file=sys.stderr)
        return 1
    others = [p for p in _mount_points()
              if p.startswith(VOLATILE_ROOTS) and not _ours(p, board_id)]
    for point in sorted(others, key=len, reverse=True):
        libc.umount2(point.encode(), MNT_DETACH)  # gone already is as good
    # The interpreter ignores SIGPIPE and SIGXFSZ for itself, and a caller
    # started in the background by a shell without job control (`make test &`
    # in a script) hands down SIGINT and SIGQUIT ignored. The board's commands
    # start with the dispositions its init and a shell on it give them: all at
    # their defaults, so that a kill -INT ends a command as on the board.
    for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)
    try:
        os.execvp(command[0], command)
    except OSError as e:
        print(f"boardsim: {command[0]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
