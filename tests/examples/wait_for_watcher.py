"""Run inside a board: waits until an example is ready for edges on GPIO
line LINE: its output file OUTPUT has a line that starts with READY (the
example prints it once its watcher runs and its run has started), and a
watcher of the line is blocked in its wait (a poll of the line's value file
that found no edge, in the board's operation log). Exit status 1 if that is
not so within TIMEOUT seconds.

    /usr/bin/python3 wait_for_watcher.py LINE TIMEOUT OUTPUT READY
"""

import json
import os
import subprocess
import sys
import time

BOARDSIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim", "bin", "boardsim")


def printed(output, ready):
    try:
        with open(output, errors="replace") as f:
            return any(line.startswith(ready) for line in f)
    except FileNotFoundError:
        return False


def watcher_waiting(line):
    log = json.loads(subprocess.run([BOARDSIM, "ctl", "gpio", "oplog"], check=True,
                                    capture_output=True, text=True, timeout=30).stdout)
    return any(e["op"] == "poll" and e["line"] == line and e["file"].endswith("/value")
               and "pri" not in e["text"] for e in log)


def main():
    line, timeout, output, ready = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
    deadline = time.monotonic() + timeout
    while not (printed(output, ready) and watcher_waiting(line)):
        if time.monotonic() > deadline:
            print(f"line {line}: no {ready!r} with a watcher waiting within {timeout:g} s",
                  file=sys.stderr)
            return 1
        time.sleep(0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
