"""The processes a board runs for its owner: commands started on the board or
its station, and the long-lived helpers (the daemon, the virtual machine).

Every command runs in a process group of its own, so that teardown ends
whatever it left running without touching the caller's session. The
helpers are tied to the life of the owning process: the kernel sends them a
signal when it dies (PR_SET_PDEATHSIG, set by setpriv before the helper's
exec). That signal follows the thread that forked, not the process, so they
are all forked from one thread that lives as long as the process does.
"""

import os
import queue
import signal
import subprocess
import threading
import time

from . import state
from .errors import SimError

WAIT_TIMEOUT = 10.0


def kill_group(pgid, sig=signal.SIGKILL):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def command_argv(argv):
    """argv as a list of strings; a string runs through sh -c."""
    if isinstance(argv, (str, bytes)):
        return ["sh", "-c", os.fsdecode(argv)]
    return [a if isinstance(a, str) else os.fspath(a) for a in argv]


def take_terminal():
    """In a child, before its exec: become the terminal's foreground group,
    so that the command can read the terminal and ^C reaches it."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(0, os.getpgrp())
    except OSError:
        pass
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)


def exit_status(returncode):
    """A shell's view of a returncode: 128 + N for death by signal N."""
    return returncode if returncode >= 0 else 128 - returncode


def run(popen, argv, input=None, capture_output=False, timeout=None, check=False, **kw):
    """subprocess.run over popen(argv, **kw); a time-out or an interruption
    kills the command's process group."""
    if capture_output:
        kw["stdout"] = kw["stderr"] = subprocess.PIPE
    if input is not None:
        kw["stdin"] = subprocess.PIPE
    with popen(argv, **kw) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            kill_group(proc.pid)
            exc.stdout, exc.stderr = proc.communicate()
            raise
        except BaseException:
            kill_group(proc.pid)
            raise
    done = subprocess.CompletedProcess(argv, proc.returncode, out, err)
    if check:
        done.check_returncode()
    return done


class Commands:
    """The commands one board (or line) has started, each in a group of its
    own, with the environment variables that tell them where they run (env:
    a dict, or a function that gives one)."""

    def __init__(self, what, env):
        self.what = what
        self.env = env
        self.closed = False
        self._procs = []
        self._lock = threading.Lock()

    def spawn(self, cls, full, argv, kw):
        if self.closed:
            raise SimError(f"{self.what} is closed")
        env = dict(os.environ if kw.get("env") is None else kw["env"])
        for key, value in (self.env() if callable(self.env) else self.env).items():
            env.setdefault(key, value)
        kw["env"] = env
        # A group of its own, so that teardown ends whatever the command left
        # running; the session (and a terminal) stays the caller's.
        if "start_new_session" not in kw and "process_group" not in kw:
            kw["process_group"] = 0
        with self._lock:
            proc = cls(full, **kw)
            self._procs.append(proc)
        proc.board_argv = argv
        return proc

    def kill(self):
        """Kills the groups of the commands still running; no new command
        starts after it."""
        with self._lock:
            self.closed = True
            procs = list(self._procs)
        for proc in procs:
            if proc.poll() is None:
                kill_group(proc.pid)
        return procs

    @staticmethod
    def reap(procs, timeout=WAIT_TIMEOUT):
        for proc in procs:
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass


def _processes():
    """pid: (parent, group, state, executable, kernel function it sleeps
    in) of every process there is."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            with open(f"/proc/{entry}/wchan") as f:
                wchan = f.read().strip()
            exe = os.readlink(f"/proc/{entry}/exe")
        except (OSError, ValueError):
            continue
        found[int(entry)] = (int(fields[1]), int(fields[2]), fields[0], exe, wchan)
    return found


def waiting_groups(groups):
    """The process groups, of those given, that hold a program the command
    has run (a process whose program is not its parent's) asleep waiting
    for something other than its children: a service in accept, a loop in
    sleep, a reader in read."""
    table = _processes()
    waiting = set()
    for pid, (parent, group, run_state, exe, wchan) in table.items():
        if group not in groups or run_state != "S" or wchan == "do_wait":
            continue
        parent_exe = table.get(parent, (0, 0, "", "", ""))[3]
        if exe != parent_exe and os.path.basename(exe) != "bwrap":
            waiting.add(group)
    return waiting


def wait_started(started, timeout):
    """Waits until every command in started (Popen objects, each the leader
    of its group) has ended or waits for something (waiting_groups); returns
    those that have done neither within timeout seconds."""
    pending = list(started)
    deadline = time.monotonic() + timeout
    while pending:
        waiting = waiting_groups({proc.pid for proc in pending})
        pending = [p for p in pending if p.poll() is None and p.pid not in waiting]
        if not pending or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    return pending


def teardown(what, steps):
    """Runs every step, also after one fails (each later step still frees
    something), and reports the failures together."""
    problems = []
    for step in steps:
        try:
            step()
        except Exception as e:
            problems.append(f"{step.__name__}: {e}")
    if problems:
        raise SimError(f"{what} teardown: " + "; ".join(problems))


# -- helpers that die with their owner ------------------------------------

_requests = queue.Queue()
_spawner = None
_spawner_lock = threading.Lock()


def _serve():
    while True:
        call, done = _requests.get()
        try:
            done["value"] = call()
        except BaseException as e:  # handed to the caller's thread
            done["error"] = e
        done["event"].set()


def tied_popen(argv, death_signal, **kw):
    """subprocess.Popen of argv that the kernel sends death_signal (a name,
    "TERM" or "KILL") when this process dies, however it dies."""
    global _spawner
    with _spawner_lock:
        if _spawner is None:
            _spawner = threading.Thread(target=_serve, name="boardsim-spawner", daemon=True)
            _spawner.start()
    done = {"event": threading.Event()}
    full = ["setpriv", f"--pdeathsig={death_signal}", "--", *argv]
    _requests.put((lambda: subprocess.Popen(full, **kw), done))
    done["event"].wait()
    if "error" in done:
        raise done["error"]
    return done["value"]


def log_tail(path, size, empty):
    """The last size characters of a log file, for an error message."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:].strip() or empty
    except OSError:
        return "(no log)"


class StationCommands:
    """subprocess's verbs in the station's network namespace, for a board or
    a line that has self._commands (Commands) and self.station_netns; and
    the context manager that closes it."""

    def station_command(self, argv):
        return ["ip", "netns", "exec", self.station_netns, *command_argv(argv)]

    def station_popen(self, argv, **kw):
        """subprocess.Popen of argv in the station's network namespace."""
        return self._commands.spawn(subprocess.Popen, self.station_command(argv), argv, kw)

    def station_run(self, argv, **kw):
        """subprocess.run of argv in the station's network namespace."""
        return run(self.station_popen, argv, **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class BoardCommands(StationCommands):
    """subprocess's verbs on the board too, for a board whose
    board_command(argv, kw) gives the host command that runs argv on it (and
    takes from kw what it consumes itself) and whose process_class is the
    Popen class of those commands."""

    def _bring_up(self, env, start, *args):
        """Sets the board's commands up with env and calls start(*args); a
        board that fails to come up is taken down again."""
        self._commands = Commands(f"board {self.id}", env)
        state.opened(self)
        try:
            start(*args)
        except BaseException:
            self.close()
            raise

    def popen(self, argv, **kw):
        """subprocess.Popen of argv inside the board (a string runs through
        sh -c)."""
        return self._commands.spawn(self.process_class, self.board_command(argv, kw), argv, kw)

    def run(self, argv, **kw):
        """subprocess.run of argv inside the board; returns CompletedProcess."""
        return run(self.popen, argv, **kw)
