"""The figures the reliability tests measure, kept in tests/RELIABILITY.md.

Each test that measures something records its figures under their own names;
a record replaces the row of the same name and leaves the other rows alone,
so a run of a few tests updates only their figures. Workers of a parallel run
write the file in turn, under an exclusive lock."""

import datetime
import fcntl
import os
import re

import paths

REPORT = os.path.join(paths.REPO, "tests", "RELIABILITY.md")

HEADER = """# Reliability figures

Written by the reliability tests (`tests/reliability/`) each time they run, as
part of `make test`: sanitizer runs, fuzzing, fault injection, load and abuse
of the service, valgrind. Every row is replaced by the test that measures it;
the date says when that was. A run of some tests updates only their rows.

| Figure | Value | Measured by | When (UTC) |
|--------|-------|-------------|------------|
"""

ROW = re.compile(r"^\| `([^`]+)` \| (.*?) \| (.*?) \| (.*?) \|$")


def _rows(text):
    rows = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    return rows


def record(test, **figures):
    """Stores figures (name=value) measured by test (a short test name)."""
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    with open(REPORT, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            f.seek(0)
            rows = _rows(f.read())
            for name, value in figures.items():
                rows[name] = (str(value), test, when)
            f.seek(0)
            f.truncate()
            f.write(HEADER)
            for name in sorted(rows):
                value, by, at = rows[name]
                f.write(f"| `{name}` | {value} | {by} | {at} |\n")
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)
