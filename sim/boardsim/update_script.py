"""The stand-in for the board's eMMC update script, /root/update-rk3568-emmc.sh.

Modes:
  "absent"     no script at all
  "noexec"     the script exists without its execute bit (bash still runs it)
  "exit:N"     the script exits with status N (0..255)
  "signal:N"   the shell that system() started dies by signal N

Every run of the script appends one line to a log file, so a test can count
the runs. The kit starts the script as system("bash /root/..."), that is
/bin/sh -c "bash /root/...". Whether that sh forks bash or execs it directly
depends on the shell; "signal:N" therefore kills its parent only when that
parent is a sh (or dash) started with -c to run this script, and otherwise
kills itself: bash then is the process system() waits for. The caller of
system() is never signalled.
"""

import os
import signal

SCRIPT_NAME = "update-rk3568-emmc.sh"

# Signals whose default action does not end a process: a shell "killed" by
# one of them would just go on.
_NOT_FATAL = {signal.SIGCHLD, signal.SIGCONT, signal.SIGURG, signal.SIGWINCH,
              signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}

_HEADER = """#!/bin/bash
# Stand-in for the board's eMMC update script (simulated board).
printf '%s %s\\n' "$EPOCHREALTIME" "$$" >> {log}
"""

_EXIT = "exit {n}\n"

_SIGNAL = """trap - {n}
# The sh of system() is one whose whole -c command runs this script.
comm=
read -r comm < /proc/$PPID/comm 2>/dev/null
args=()
mapfile -d '' args < /proc/$PPID/cmdline 2>/dev/null
case "$comm:${{args[1]}}:${{args[2]}}" in
sh:-c:*update-rk3568-emmc.sh|dash:-c:*update-rk3568-emmc.sh) kill -s {n} "$PPID" ;;
esac
kill -s {n} $$
exit 1
"""


def parse_mode(mode):
    """Returns (kind, number) for a mode text; ValueError if it is not one."""
    if mode in ("absent", "noexec"):
        return mode, None
    kind, sep, num = str(mode).partition(":")
    if sep and kind in ("exit", "signal") and num.isdigit():
        n = int(num)
        if kind == "exit" and 0 <= n <= 255:
            return kind, n
        if kind == "signal" and 1 <= n < signal.NSIG and n not in _NOT_FATAL:
            return kind, n
    raise ValueError(f'update script mode must be "absent", "noexec", "exit:N" '
                     f'(0..255) or "signal:N" (a fatal signal): {mode!r}')


def script_text(mode, log_path):
    kind, n = parse_mode(mode)
    head = _HEADER.format(log=_shell_quote(log_path))
    if kind == "signal":
        return head + _SIGNAL.format(n=n)
    return head + _EXIT.format(n=n if kind == "exit" else 0)


def install(root_dir, mode, log_path):
    """Puts the script for mode into root_dir (replacing any earlier one in
    one rename, so a run in progress keeps reading the old file)."""
    kind, _ = parse_mode(mode)
    path = os.path.join(root_dir, SCRIPT_NAME)
    if kind == "absent":
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(script_text(mode, log_path))
    os.chmod(tmp, 0o644 if kind == "noexec" else 0o755)
    os.rename(tmp, path)


def count_runs(log_path):
    try:
        with open(log_path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def _shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Scripted:
    """The update script's methods of a board with self.root_dir (its /root
    on the host) and self._script_log."""

    def set_update_script(self, mode):
        """"absent" | "noexec" | "exit:N" | "signal:N" (see boardsim.update_script)."""
        install(self.root_dir, mode, self._script_log)

    def update_script_runs(self):
        """How many times the update script has run on this board."""
        return count_runs(self._script_log)
