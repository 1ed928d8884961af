"""Runs a command as a process group of its own in the terminal's
foreground:  python3 foreground.py COMMAND ARGS...

Inside a board, bubblewrap shares the command's process group. A terminal's
^C goes to its whole foreground group, and bubblewrap dies of it and takes
the command with it (--die-with-parent); in a group of its own, holding the
terminal, the command alone gets the terminal's signals, as a shell's job
does.
"""

import os
import signal
import sys


def main(argv):
    if len(argv) < 2:
        print("usage: foreground.py COMMAND ARGS...", file=sys.stderr)
        return 2
    os.setpgid(0, 0)
    if os.isatty(0):
        # A background group may not take the terminal unless SIGTTOU is
        # ignored while it does.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            os.tcsetpgrp(0, os.getpgrp())
        except OSError:
            pass
    for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    try:
        os.execvp(argv[1], argv[1:])
    except OSError as e:
        print(f"boardsim: {argv[1]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
