"""The figures the reliability tests measure.

Each test that measures something records its figures under their own names
in the build tree (paths.FIGURES_DIR), on every run; a record replaces the
row of the same name and leaves the other rows alone, so a run of a few
tests updates only their figures. Workers of a parallel run write the file
in turn, under an exclusive lock. The committed tests/RELIABILITY.md is
written from them by `make reliability-report` alone (python3 -m
support.figures), never by a test run."""

import datetime
import fcntl
import os
import re
import sys

from support import paths

FIGURES = os.path.join(paths.FIGURES_DIR, "figures.md")
# The record of the latest series of whole-suite runs (tools/ten_runs.py,
# which writes it there by the same rule), beside the figures directory,
# which the report step clears.
RUNS = os.path.join(os.path.dirname(paths.FIGURES_DIR), "runs.md")
RUNS_PREFIX = "test_runs."
REPORT = os.path.join(paths.REPO, "tests", "RELIABILITY.md")

HEADER = """# Reliability figures

Measured by the reliability tests (`tests/reliability/`): sanitizer runs,
fuzzing, fault injection, load and abuse of the service, valgrind. Every run
of the tests records its figures in the build tree; `make reliability-report`
runs them and writes this document from that run's figures alone, with the
latest series of whole-suite runs that tools/ten_runs.py recorded in the
same build tree (test_runs rows). A value marked "(set)" is one the test
chose (a count of clients, handles or runs), not one it measured; one marked
"(required)" is the only value with which the test passes. The date says
when a row was measured.

| Figure | Value | Measured by | When (UTC) |
|--------|-------|-------------|------------|
"""

ROW = re.compile(r"^\| `([^`]+)` \| (.*?) \| (.*?) \| (.*?) \|$")


class Set:
    """A figure's value that the test chose rather than measured."""
    def __init__(self, value):
        self.value = value

    def __str__(self):
        return f"{self.value} (set)"


class Required:
    """A figure's value that the test holds the run to: it fails on any other."""
    def __init__(self, value):
        self.value = value

    def __str__(self):
        return f"{self.value} (required)"


def _rows(text):
    rows = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    return rows


def _write(f, rows):
    f.write(HEADER)
    for name in sorted(rows):
        value, by, at = rows[name]
        f.write(f"| `{name}` | {value} | {by} | {at} |\n")


def record(test, **figures):
    """Stores figures (name=value) measured by test (a short test name)."""
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    os.makedirs(paths.FIGURES_DIR, exist_ok=True)
    with open(FIGURES, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            f.seek(0)
            rows = _rows(f.read())
            for name, value in figures.items():
                rows[name] = (str(value), test, when)
            f.seek(0)
            f.truncate()
            _write(f, rows)
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _file_rows(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return _rows(f.read())


def write_report(figures=FIGURES, report=REPORT, runs=RUNS):
    """The committed document, written afresh: the build tree's figures of
    the latest reliability run and its recorded series of suite runs, and
    nothing an earlier report held."""
    measured = _file_rows(figures)
    if not measured:
        raise SystemExit(f"no figures in {figures}: run the reliability tests first")
    rows = {name: row for name, row in _file_rows(runs).items() if name.startswith(RUNS_PREFIX)}
    rows.update(measured)
    with open(report, "w") as f:
        _write(f, rows)
    return len(measured)


if __name__ == "__main__":
    count = write_report()
    print(f"{REPORT}: {count} figures from {FIGURES}", file=sys.stderr)
