"""The runner of scripts inside a simulated board.

A script runs in a process of its own inside the board (or in the board's
station), its standard output and error gathered as they come. The test and
the script talk by lines: the script says what it saw with RESULT lines of
JSON (or any line the test waits for, such as "ready"), and waits for the
test's go-ahead word on its standard input where the test has to drive the
board first. finish() closes standard input, waits for the end, and checks
the exit status and, for a sanitized build, that no sanitizer report
appeared."""

import json
import os
import subprocess
import textwrap
import threading
import time
from dataclasses import dataclass

from .modules import PYTHON, SANITIZER_MARKS, module_argv, module_env

RESULT_TAG = "RESULT "
RUN_TIMEOUT = 30  # generous bound on a snippet that runs to its end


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


class BoardScript:
    """A command (usually an interpreter and its script) running inside the
    board, its output collected as it comes."""

    def __init__(self, board, argv, env=None, *, station=False, sanitized=False,
                 finish_timeout=60.0):
        spawn = board.station_popen if station else board.popen
        self.argv = argv
        self.sanitized = sanitized
        self.finish_timeout = finish_timeout
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self.proc = spawn(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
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

    def _output_ended(self):
        return self.proc.poll() is not None and not any(t.is_alive() for t in self._readers)

    def send(self, word="go"):
        self.proc.stdin.write(word.encode() + b"\n")
        self.proc.stdin.flush()

    def _wait(self, what, found, timeout):
        """Waits until found() returns something true and returns it; fails
        when the time is up or the output has ended without it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = found()
                if got:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self._output_ended():
                    break
                self._cond.wait(min(left, 0.1))
        raise AssertionError(f"{what} after {timeout:g} s" + self.report())

    def wait_stdout(self, text, count=1, timeout=20.0):
        """Waits until text has appeared count times on standard output."""
        self._wait(f"no {count} x {text!r} on stdout",
                   lambda: self._out.decode(errors="replace").count(text) >= count, timeout)

    def wait_line(self, prefix, count=1, timeout=60.0):
        """The first count whole lines that start with prefix."""
        def found():
            text = self._out.decode(errors="replace")
            lines = [ln.rstrip("\r") for ln in text.split("\n")[:-1] if ln.startswith(prefix)]
            return lines[:count] if len(lines) >= count else None
        return self._wait(f"no {count} x {prefix!r} lines", found, timeout)

    def wait_results(self, count, timeout=20.0):
        """Waits for count RESULT lines and returns them all."""
        def found():
            results = parse_results(self._out.decode(errors="replace"))
            return results if len(results) >= count else None
        return self._wait(f"not {count} results", found, timeout)

    def finish(self, timeout=None, expect_status=0):
        """Waits for the end; checks its status and, for a sanitized build,
        that no sanitizer report appeared."""
        timeout = self.finish_timeout if timeout is None else timeout
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise AssertionError(f"still running after {timeout:g} s" + self.report())
        for t in self._readers:
            t.join(timeout=10)
        out = Outcome(parse_results(self.stdout), self.stdout, self.stderr, self.proc.returncode)
        if self.sanitized:
            for mark in SANITIZER_MARKS:
                assert mark not in out.stderr, out.stderr[-8000:]
        if expect_status is not None:
            assert out.returncode == expect_status, (out.returncode, out.stdout[-4000:],
                                                     out.stderr[-4000:])
        return out

    def report(self):
        """Status and output so far, for failure messages."""
        if self.proc.poll() is not None:
            for t in self._readers:
                t.join(timeout=5)
        return (f" ({self.argv[-1]}: status {self.proc.returncode}, stdout {self.stdout[-4000:]!r}, "
                f"stderr {self.stderr[-4000:]!r})")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def module_script(board, script, kind="plain", subdirs=("gpio",), **kw):
    """A script run by /usr/bin/python3 with the modules of build kind."""
    return BoardScript(board, module_argv(kind, script), module_env(kind, subdirs),
                       sanitized=kind != "plain", **kw)


def run_py(board, code, prelude="", station=False, env=None):
    """Runs prelude, then the snippet code, on the board (or its station) and
    returns the JSON it prints."""
    s = BoardScript(board, [PYTHON, "-c", prelude + textwrap.dedent(code)], env, station=station)
    return json.loads(s.finish(RUN_TIMEOUT).stdout)
