"""The result log and the progress shown while a batch runs."""

import csv
import os
import threading

from .outcomes import LOG_COLUMNS, PASSED
from .wire import Refused

# Result log and progress

class ResultLog:
    """The CSV result log: appended to, one row per command, header once."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self._lock = threading.Lock()   # boards in flight write at once
        if path is None:
            return
        try:
            self.file = open(path, "a", newline="", encoding="utf-8")
        except OSError as exc:
            raise Refused(f"cannot open the log {path}: {exc.strerror}")
        self.writer = csv.writer(self.file)
        if self.file.tell() == 0:
            self.writer.writerow(LOG_COLUMNS)
            self.file.flush()

    def write(self, outcome):
        if self.file is None:
            return
        with self._lock:
            if self.file.closed:    # the station is leaving at once
                return
            self.writer.writerow(outcome.row_cells())
            # On disk before the next command goes out, so that a station
            # that dies mid-batch leaves a log that says how far it came.
            self.file.flush()
            os.fsync(self.file.fileno())

    def close(self):
        if self.file is not None:
            with self._lock:
                self.file.close()


class Progress:
    """A bar on a terminal, naming the boards in flight; one plain line per
    board on anything else."""

    WIDTH = 30
    NAMED = 3           # boards in flight the bar names; more are counted

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.tty = stream.isatty()
        self.done = 0
        self.failed = 0
        self.taken = 0
        self.skipped = 0
        self.flight = {}        # (row, host) -> "" or "waiting"

    def _where(self, host, row):
        return f"row {row}: {host}" if row else host

    def in_flight(self):
        """The boards in flight, in the order they were started."""
        return [self._where(host, row) + (f" ({state})" if state else "")
                for (row, host), state in self.flight.items()]

    def _bar(self):
        filled = self.WIDTH * self.done // self.total if self.total else 0
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        names = [f"{host} ({state})" if state else host
                 for (_, host), state in self.flight.items()]
        if len(names) > self.NAMED:
            names = [f"{len(names)} in flight:"] + names[:self.NAMED] + ["..."]
        return (f"\r\x1b[K[{bar}] {self.done}/{self.total} "
                f"failed {self.failed} {' '.join(names)}")

    def _show_bar(self):
        if self.tty:
            self.stream.write(self._bar())
            self.stream.flush()

    def start(self, host, row=None):
        self.flight[(row, host)] = ""
        self._show_bar()

    def waiting(self, host, row=None):
        """The board's service does not listen yet; the station waits."""
        self.flight[(row, host)] = "waiting"
        if not self.tty:
            self.stream.write(f"boardtag-station: {self._where(host, row)}: "
                              "waiting for its service to listen\n")
            self.stream.flush()
        self._show_bar()

    def board_done(self, host, outcomes, row=None):
        self.flight.pop((row, host), None)
        self.done += 1
        failures = [o for o in outcomes if o.result not in PASSED]
        where = self._where(host, row)
        if failures:
            self.failed += 1
            f = failures[0]
            line = f"{where}: {f.field}: {f.result}" + (
                f" ({f.detail})" if f.detail else "")
        elif outcomes and outcomes[0].result in ("taken", "done"):
            if outcomes[0].result == "taken":
                self.taken += 1
            else:
                self.skipped += 1
            line = f"{where}: {outcomes[0].detail}"
        else:
            line = f"{where}: ok"
        if self.tty:
            if failures:
                self.stream.write(f"\r\x1b[Kboardtag-station: {line}\n")
            self._show_bar()
        else:
            others = "; ".join(self.in_flight())
            self.stream.write(f"boardtag-station: [{self.done}/{self.total}] "
                              f"{line}" + (f" [in flight: {others}]" if others
                                           else "") + "\n")
        self.stream.flush()

    def note(self, text):
        """A line of its own, above the bar on a terminal."""
        self.stream.write(("\r\x1b[K" if self.tty else "")
                          + f"boardtag-station: {text}\n")
        self.stream.flush()
        if self.flight:
            self._show_bar()

    def finish(self):
        if self.tty:
            self.stream.write("\n")
        ok = self.done - self.failed - self.taken - self.skipped
        text = (f"boardtag-station: {self.total} boards, {ok} ok, "
                f"{self.failed} failed")
        if self.taken:
            text += f", {self.taken} taken by other stations"
        if self.skipped:
            text += f", {self.skipped} done before"
        if self.done < self.total:
            text += f", {self.total - self.done} not started"
        self.stream.write(text + "\n")
        self.stream.flush()
