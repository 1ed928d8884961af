"""Scenario scripts for the pinbus and pinwatch tests, and the readers of the
simulator's GPIO records that check them.

Every scenario is a small Python script run by /usr/bin/python3 inside a
simulated board, in a process of its own: pinbus keeps process-wide state and
replaces SIGINT handling. The script reports with RESULT lines of JSON and
waits for the test's go-ahead on its standard input where the test has to
drive edges first. The test knows that a watcher is blocked in its wait from
the simulator's operation log: a poll of the value file that found no edge.
"""

import glob
import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass

from module_env import module_env
from paths import BUILD_DIR, BUILD_SAN_DIR

PYTHON = "/usr/bin/python3"
RESULT_TAG = "RESULT "
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")

# Helpers every scenario script starts with. The modules print through C
# stdio; unbuffered, their messages land in the order they happened, between
# the script's own single-write lines.
PRELUDE = '''\
import ctypes, json, os, sys, time

_libc = ctypes.CDLL(None)
_libc.setvbuf(ctypes.c_void_p.in_dll(_libc, "stdout"), None, 2, 0)  # _IONBF

def emit(obj):
    sys.stdout.write("RESULT " + json.dumps(obj) + "\\n")
    sys.stdout.flush()

def go():
    """Waits until the test says go on standard input."""
    word = sys.stdin.readline().strip()
    if word != "go":
        raise SystemExit(f"scenario: expected go, got {word!r}")

def error_of(call, *args):
    try:
        call(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None

'''


def asan_build_missing():
    """Why the sanitizer build cannot be used, or None."""
    if not glob.glob(os.path.join(BUILD_SAN_DIR, "gpio", "pinwatch*.so")):
        return f"no sanitizer build of the GPIO modules in {BUILD_SAN_DIR} (make build-asan)"
    return None


def scenario_env(asan):
    return module_env([os.path.join(BUILD_SAN_DIR if asan else BUILD_DIR, "gpio")], asan)


@dataclass
class Outcome:
    results: list    # every emitted JSON value, in order
    stdout: str
    stderr: str
    returncode: int

    @property
    def result(self):
        return self.results[-1] if self.results else None


def parse_results(stdout):
    """The RESULT values in stdout. A module message without line end may
    stand in front of the tag on the same line."""
    found = []
    for line in stdout.splitlines():
        at = line.find(RESULT_TAG)
        if at >= 0:
            found.append(json.loads(line[at + len(RESULT_TAG):]))
    return found


class Scenario:
    """A scenario script running inside the board, its output collected as
    it comes."""

    def __init__(self, board, script, asan=False):
        self.asan = asan
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self.proc = board.popen([PYTHON, str(script)], env=scenario_env(asan),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out), (self.proc.stderr, self._err))]
        for t in self._readers:
            t.start()

    def _pump(self, stream, buf):
        fd = stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if chunk:
                    buf += chunk
                self._cond.notify_all()
            if not chunk:
                return

    @property
    def stdout(self):
        with self._cond:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._cond:
            return self._err.decode(errors="replace")

    def send(self, word="go"):
        self.proc.stdin.write(word.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_stdout(self, text, count=1, timeout=20.0):
        """Waits until text has appeared count times on standard output."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._out.decode(errors="replace").count(text) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not any(
                        t.is_alive() for t in self._readers):
                    break
                self._cond.wait(min(left, 0.1))
            else:
                return
        raise AssertionError(f"no {count} x {text!r} on stdout after {timeout:g} s"
                             + self.report())

    def wait_results(self, count, timeout=20.0):
        """Waits for count RESULT lines and returns them all."""
        deadline = time.monotonic() + timeout
        while True:
            found = parse_results(self.stdout)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(found)} of {count} results after {timeout:g} s"
                                     + self.report())
            with self._cond:
                self._cond.wait(0.05)

    def finish(self, timeout=60.0, expect_status=0):
        """Waits for the script's end; checks its status and, under ASan,
        that no sanitizer report appeared."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise AssertionError(f"scenario still running after {timeout:g} s" + self.report())
        for t in self._readers:
            t.join(timeout=10)
        out = Outcome(parse_results(self.stdout), self.stdout, self.stderr, self.proc.returncode)
        if self.asan:
            for mark in SANITIZER_MARKS:
                assert mark not in out.stderr, out.stderr
        if expect_status is not None:
            assert out.returncode == expect_status, (out.returncode, out.stdout, out.stderr)
        return out

    def report(self):
        """Status and output so far, for failure messages."""
        if self.proc.poll() is not None:
            for t in self._readers:
                t.join(timeout=5)
        return (f" (status {self.proc.returncode}, stdout {self.stdout!r}, "
                f"stderr {self.stderr!r})")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


# -- the simulator's records ------------------------------------------------

def value_file(line):
    return f"gpio{line}/value"


def oplog(board, after=0.0, file=None, op=None):
    return [e for e in board.gpio.oplog()
            if e["t"] > after and (file is None or e["file"] == file)
            and (op is None or e["op"] == op)]


def writes(board, after=0.0):
    """(file, text, errno) of every write since after, oldest first."""
    return [(e["file"], e["text"], e["errno"]) for e in oplog(board, after, op="write")]


def wait_for(what, check, timeout=20.0, pause=0.01, scenario=None):
    """Polls check() until it returns something true; returns that. Gives up
    early when the scenario has ended."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        ended = scenario is not None and scenario.proc.poll() is not None
        if ended or time.monotonic() > deadline:
            why = "the scenario ended" if ended else f"not within {timeout:g} s"
            raise AssertionError(f"{what}: {why}{scenario.report() if scenario else ''}")
        time.sleep(pause)


def wait_blocked(board, line, after=0.0, watchers=1, timeout=20.0, scenario=None):
    """Waits until `watchers` watchers of line are blocked in their wait
    again after time after: that many polls of the value file found no edge
    since then. A watcher reads and calls back before it polls again."""
    def blocked():
        polls = oplog(board, after, value_file(line), "poll")
        return len([e for e in polls if "pri" not in e["text"]]) >= watchers
    wait_for(f"{watchers} watcher(s) of line {line} waiting", blocked, timeout,
             scenario=scenario)


def drive_edges(board, line, count, watchers=1, timeout=20.0, scenario=None):
    """count edges on an input line, one at a time: each edge after every
    watcher is waiting again, so that none is folded into the next. Returns
    the simulator's edge times."""
    times = []
    for _ in range(count):
        board.gpio.edge_train(line, 1, 1)
        t = board.gpio.wait_train(line, timeout=timeout)[-1]
        times.append(t)
        wait_blocked(board, line, after=t, watchers=watchers, timeout=timeout,
                     scenario=scenario)
    return times


def wait_unexported(board, line, timeout=20.0, scenario=None):
    wait_for(f"line {line} unexported", lambda: not board.gpio.state(line)["exported"],
             timeout, scenario=scenario)


def reads_of(board, line, after=0.0):
    """How many reads of line's value file there were since after."""
    return len(oplog(board, after, value_file(line), "read"))
