"""Control of the simulated sysfs GPIO class (requests "gpio ...").

Lines are the kernel's global numbers 0 to 159 (five banks of 32). A line's
physical level and direction belong to the board and survive unexport; the
export itself (active_low, edge) is reset by unexport as the kernel does.

Control verbs, one request each:

    gpio set LINE 0|1                drive an input line; an edge if it changes
    gpio train LINE COUNT PERIOD_US  COUNT toggles at PERIOD_US -> train id
    gpio train-status LINE           JSON {"id", "line", "count", "period_us",
                                           "done", "error", "times"}
    gpio state LINE                  JSON {"exported", "direction", "edge",
                                           "active_low", "value", "level",
                                           "can_irq", "claimed"}
    gpio history LINE [clear]        JSON [[t, level], ...]
    gpio oplog [clear]               JSON [{"t", "file", "line", "op", "text",
                                            "errno"}, ...]
    gpio irq LINE 0|1                can the line interrupt (its edge file
                                     appears or goes at the next export)
    gpio claim LINE 0|1              held by a kernel driver: export is EBUSY
    gpio fail-reads LINE N [ERRNO]   the next N value reads fail (default EIO)

Times are CLOCK_REALTIME seconds as floats.
"""

import json
import time

from .errors import SimError


class GpioControl:
    """The GPIO device of one board; ctl(*words) sends one control request."""

    def __init__(self, ctl):
        self._ctl = ctl

    def _json(self, *words):
        return json.loads(self._ctl("gpio", *words))

    def set_level(self, line, level):
        """Drives input line `line` to `level` (0 or 1): "gpio set". The line
        need not be exported; a change is an edge, and an armed edge it
        matches (after active_low) wakes the value file's pollers. An output
        line refuses (SimError)."""
        self._ctl("gpio", "set", line, 1 if level else 0)

    def edge_train(self, line, count, period_us):
        """Starts `count` toggles of input line `line`, one every `period_us`
        microseconds, in the simulator's own thread: "gpio train". The first
        toggle comes one period after the call. Returns the train's id."""
        return int(self._ctl("gpio", "train", line, count, period_us))

    def train_status(self, line):
        """The latest train of `line`: "gpio train-status", a dict with
        "id", "line", "count", "period_us", "done", "error" (why it stopped
        early, "" if it did not) and "times" (the toggles so far)."""
        return self._json("train-status", line)

    def wait_train(self, line, timeout=10.0):
        """Waits for the latest train of `line` to end and returns the
        simulator's time stamp of every toggle. TimeoutError if it runs
        longer than `timeout` seconds; SimError if it stopped early (the line
        became an output)."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.train_status(line)
            if status["done"]:
                if status["error"]:
                    raise SimError(f"train on line {line}: {status['error']}")
                return status["times"]
            if time.monotonic() >= deadline:
                raise TimeoutError(
                    f"train on line {line} still running after {timeout} s "
                    f"({len(status['times'])} of {status['count']} edges)")
            time.sleep(0.01)

    def state(self, line):
        """"gpio state": a dict with "exported" (bool), "direction" ("in" or
        "out"), "edge" ("none", "rising", "falling", "both"), "active_low"
        (0/1), "value" (what the value file reads, 0/1), and also "level"
        (the physical level), "can_irq" and "claimed"."""
        return self._json("state", line)

    def history(self, line, clear=False):
        """Every level driven on `line` as an output (value writes and
        direction out/low/high), as (time, physical level) pairs, oldest
        first: "gpio history"."""
        words = ["history", line] + (["clear"] if clear else [])
        return [(t, level) for t, level in self._json(*words)]

    def oplog(self, clear=False):
        """Every operation on the GPIO files, oldest first: "gpio oplog". Each
        entry is a dict with "t", "file" (below /sys/class/gpio, e.g.
        "gpio5/value"), "line" (None where no line is concerned), "op"
        ("open", "read", "write", "poll", "close", or "lookup" for a name
        that was not found), "text" (bytes written, text read, access mode of
        an open) and "errno" (None on success, else its name such as
        "EBUSY")."""
        return self._json("oplog", *(["clear"] if clear else []))

    def set_can_irq(self, line, flag):
        """Whether `line` can interrupt, i.e. gets an edge file: "gpio irq".
        Takes effect at the line's next export, as sysfs decides the files of
        a line when it exports it."""
        self._ctl("gpio", "irq", line, 1 if flag else 0)

    def set_claimed(self, line, flag):
        """Marks `line` as requested by a kernel driver, so that exporting it
        is EBUSY (and unexporting it EINVAL): "gpio claim". A line exported
        at the moment cannot be claimed."""
        self._ctl("gpio", "claim", line, 1 if flag else 0)

    def fail_reads(self, line, n, errno="EIO"):
        """The next `n` reads of `line`'s value file fail with `errno` (a
        name such as "EIO" or "ETIMEDOUT", or a number): "gpio fail-reads".
        n=0 ends a pending failure."""
        self._ctl("gpio", "fail-reads", line, n, errno)
