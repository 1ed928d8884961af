"""Control of the simulated sysfs GPIO class (requests "gpio ...").

Lines are the kernel's global numbers 0 to 159 (five banks of 32). A line's
physical level and direction belong to the board and survive unexport; the
export itself (active_low, edge) is reset by unexport as the kernel does.

Control verbs, one request each:

    gpio set LINE 0|1                drive an input line; an edge if it changes
    gpio train LINE COUNT PERIOD_US [handshake=N] [stall_ms=MS]
                                     COUNT toggles at PERIOD_US -> train id;
                                     with handshake=N each toggle that woke the
                                     pollers waits for N value files to read
    gpio train_status LINE           JSON {"id", "line", "count", "period_us",
                                           "handshake", "done", "error",
                                           "edges", "unread", "times"}
    gpio train_wait LINE [TIMEOUT_MS]
                                     blocks until the train has ended; JSON
                                     as train_status without "times"
    gpio state LINE                  JSON {"exported", "direction", "edge",
                                           "active_low", "value", "level",
                                           "can_irq", "claimed"}
    gpio history LINE [clear]        JSON [[t, level], ...]
    gpio oplog [clear]               JSON [{"t", "file", "line", "op", "text",
                                            "errno"}, ...]
    gpio irq LINE 0|1                can the line interrupt (its edge file
                                     appears or goes at the next export)
    gpio claim LINE 0|1              held by a kernel driver: export is EBUSY
    gpio fail_reads LINE N [ERRNO]   the next N value reads fail (default EIO)

Times are CLOCK_REALTIME seconds as floats.
"""

import json

from .errors import SimError

# A wait's reply may come this long after its own time-out.
_WAIT_SLACK_S = 10.0


class GpioControl:
    """The GPIO device of one board; ctl(*words) sends one control request.
    open_client(), if given, returns a control client of its own (with
    ctl() and close() and a settable timeout) for requests that block, so
    that a wait does not hold up the shared connection."""

    def __init__(self, ctl, open_client=None):
        self._ctl = ctl
        self._open_client = open_client

    def _json(self, *words):
        return json.loads(self._ctl("gpio", *words))

    def set_level(self, line, level):
        """Drives input line `line` to `level` (0 or 1): "gpio set". The line
        need not be exported; a change is an edge, and an armed edge it
        matches (after active_low) wakes the value file's pollers. An output
        line refuses (SimError)."""
        self._ctl("gpio", "set", line, 1 if level else 0)

    def edge_train(self, line, count, period_us, handshake=0, stall_ms=None):
        """Starts `count` toggles of input line `line`, one every `period_us`
        microseconds, in the simulator's own thread: "gpio train". The first
        toggle comes one period after the call. Returns the train's id.

        With handshake=N the train is closed-loop: after a toggle that woke
        the value file's pollers, the next toggle waits until N open value
        files of the line have read it since (and one period has passed), so
        no edge comes before the watchers have seen the last one. If no such
        read comes within stall_ms (default 10000) the train ends with an
        error."""
        words = ["train", line, count, period_us]
        if handshake:
            words.append(f"handshake={int(handshake)}")
        if stall_ms is not None:
            words.append(f"stall_ms={int(stall_ms)}")
        return int(self._ctl("gpio", *words))

    def train_status(self, line):
        """The latest train of `line`: "gpio train_status", a dict with
        "id", "line", "count", "period_us", "handshake", "done", "error" (why
        it stopped early, "" if it did not), "edges" (toggles that woke the
        pollers), "unread" (of those, the ones that came while no open value
        file had read the line since the edge before: edges every watcher
        saw merged with the next) and "times" (the toggles so far)."""
        return self._json("train_status", line)

    def wait_train(self, line, timeout=10.0, times=True):
        """Blocks until the latest train of `line` has ended ("gpio
        train_wait", one request on a connection of its own) and returns the
        simulator's time stamp of every toggle, or with times=False the
        status without them. TimeoutError if it runs longer than `timeout`
        seconds; SimError if it stopped early (the line became an output, a
        closed-loop train's edge went unread)."""
        words = ("gpio", "train_wait", line, max(0, int(timeout * 1000)))
        try:
            if self._open_client is None:
                reply = self._ctl(*words)
            else:
                client = self._open_client()
                client.timeout = timeout + _WAIT_SLACK_S
                try:
                    reply = client.ctl(*words)
                finally:
                    client.close()
        except SimError as e:
            if "still running" in str(e):
                raise TimeoutError(str(e)) from None
            raise
        status = json.loads(reply)
        if status["error"]:
            raise SimError(f"train on line {line}: {status['error']}")
        return self.train_status(line)["times"] if times else status

    def state(self, line):
        """"gpio state": a dict with "exported" (bool), "direction" ("in" or
        "out"), "edge" ("none", "rising", "falling", "both"), "active_low"
        (0/1), "value" (what the value file reads, 0/1), and also "level"
        (the physical level), "can_irq" and "claimed"."""
        return self._json("state", line)

    def pollers(self, line):
        """Real-kernel boards only ("gpio pollers"): the threads that have
        line's value file open, as [tid, voluntary context switches, sleeping
        in a poll-like system call]."""
        return self._json("pollers", line)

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
        name such as "EIO" or "ETIMEDOUT", or a number): "gpio fail_reads".
        n=0 ends a pending failure."""
        self._ctl("gpio", "fail_reads", line, n, errno)
