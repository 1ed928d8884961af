"""The result log and the progress shown while a batch runs."""

import csv
import os

from .outcomes import LOG_COLUMNS
from .wire import Refused

# Result log and progress

class ResultLog:
    """The CSV result log: appended to, one row per command, header once."""

    def __init__(self, path):
        self.path = path
        self.file = None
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
        self.writer.writerow(outcome.row_cells())
        # On disk before the next command goes out, so that a station that
        # dies mid-batch leaves a log that says how far it came.
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self):
        if self.file is not None:
            self.file.close()


class Progress:
    """A bar on a terminal; one plain line per board on anything else."""

    WIDTH = 30

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.tty = stream.isatty()
        self.done = 0
        self.failed = 0

    def _bar(self, note):
        filled = self.WIDTH * self.done // self.total if self.total else 0
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        return (f"\r\x1b[K[{bar}] {self.done}/{self.total} "
                f"failed {self.failed} {note}")

    def start(self, host):
        if self.tty:
            self.stream.write(self._bar(host))
            self.stream.flush()

    def board_done(self, host, outcomes, row=None):
        self.done += 1
        failures = [o for o in outcomes if o.result not in ("ok", "not-sent")]
        where = f"row {row}: {host}" if row else host
        if failures:
            self.failed += 1
            f = failures[0]
            line = f"{where}: {f.field}: {f.result}" + (
                f" ({f.detail})" if f.detail else "")
        else:
            line = f"{where}: ok"
        if self.tty:
            if failures:
                self.stream.write(f"\r\x1b[Kboardtag-station: {line}\n")
            self.stream.write(self._bar(""))
        else:
            self.stream.write(f"boardtag-station: [{self.done}/{self.total}] "
                              f"{line}\n")
        self.stream.flush()

    def note(self, text):
        """A line of its own, above the bar on a terminal."""
        self.stream.write(("\r\x1b[K" if self.tty else "")
                          + f"boardtag-station: {text}\n")
        self.stream.flush()

    def finish(self):
        if self.tty:
            self.stream.write("\n")
        self.stream.write(f"boardtag-station: {self.total} boards, "
                          f"{self.total - self.failed} ok, "
                          f"{self.failed} failed\n")
        self.stream.flush()


