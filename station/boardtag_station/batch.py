"""Boards and batch files: what each board is to get, checked as a whole
before any board is contacted."""

import csv
from dataclasses import dataclass, field as dc_field

from .wire import (BATCH_COLUMNS, FIELD_WORDS, FLASH_DATA, Refused,
                   command_data, make_command)

TRUE_WORDS = ("yes", "y", "true", "1")
FALSE_WORDS = ("no", "n", "false", "0", "")

# Boards and batch files

@dataclass
class BoardJob:
    """One board: its host, the row it came from and what it is to get.

    `words` are (command word, value) in sending order; with a MAC block the
    MAC addresses are filled in when they are claimed."""
    host: str
    words: list
    row: int = 1
    block: bool = False
    commands: list = dc_field(default_factory=list)

    def value(self, word):
        return next((v for w, v in self.words if w == word), None)

    def macs(self):
        """The MAC addresses given, {field: lower-case 12 digits}."""
        return {w: v.lower() for w, v in self.words if w in ("mac1", "mac2")}


def plan_commands(job, macs, args):
    """The job's commands, with the MAC addresses a block gave filled in."""
    words = list(job.words)
    if job.block:
        at = 1 if words and words[0][0] == "sn" else 0
        words[at:at] = [(f, macs[f]) for f in ("mac1", "mac2")
                        if f in macs and job.value(f) is None]
    return [make_command(args.device, w, v, args.timeout, args.flash_timeout)
            for w, v in words]


def check_job(job):
    """What the records need of one board's values."""
    if job.block and job.macs():
        raise Refused("--mac-block gives the MAC addresses; leave mac1 and "
                      "mac2 out")
    if (job.macs() or job.block) and job.value("sn") is None:
        raise Refused("a MAC address is recorded against the board's serial "
                      "number: give sn too")
    macs = job.macs()
    if len(set(macs.values())) < len(macs):
        raise Refused("mac1 and mac2 are the same address")


def check_batch_duplicates(path, jobs):
    """Refuse any serial number or MAC address that two rows would get."""
    seen, problems = {}, []
    for job in jobs:
        for word, value in job.words:
            if word == "sn":
                key, what = ("sn", value), f"serial number {value}"
            elif word in ("mac1", "mac2"):
                key, what = ("mac", value.lower()), f"{word} {value}"
            else:
                continue
            if key in seen:
                row, other = seen[key]
                problems.append(f"{path}:{job.row}: {what} is also in row "
                                f"{row}" + (f", as {other}" if other != word
                                            else ""))
            else:
                seen[key] = (job.row, word)
    if problems:
        raise Refused("\n".join(problems))


def _flash_wanted(cell):
    word = cell.lower()
    if word in TRUE_WORDS:
        return True
    if word in FALSE_WORDS:
        return False
    raise Refused(f"flash {cell!r} is not yes or no")


def read_batch(path, device, timeout, flash_timeout, block=False):
    """Read and check a whole batch file; refuse it if any row is unusable.

    Every row is checked before the first board is contacted, so a typing
    error in row 90 does not leave 89 boards programmed and the rest not.
    """
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
    except (OSError, UnicodeError, csv.Error) as exc:
        raise Refused(f"cannot read {path}: {exc}")
    if not rows:
        raise Refused(f"{path}: empty file, expected a header row")
    header = [name.strip().lower() for name in rows[0]]
    unknown = [n for n in header if n not in BATCH_COLUMNS]
    if unknown or len(set(header)) != len(header):
        raise Refused(f"{path}:1: columns must be host and some of sn, mac1, "
                      f"mac2, flash, each once (got {','.join(rows[0])})")
    if "host" not in header or len(header) < 2:
        raise Refused(f"{path}:1: needs a host column and at least one of "
                      "sn, mac1, mac2, flash")
    jobs, problems = [], []
    for line, row in enumerate(rows[1:], start=2):
        cells = [c.strip() for c in row]
        if not any(cells):
            continue
        try:
            if len(cells) != len(header):
                raise Refused(f"{len(cells)} cells for {len(header)} columns")
            record = dict(zip(header, cells))
            host = record["host"]
            if not host or any(ch.isspace() for ch in host):
                raise Refused(f"bad host {host!r}")
            words = [(w, command_data(w, record[w])) for w in FIELD_WORDS
                     if record.get(w)]
            if _flash_wanted(record.get("flash", "")):
                words.append(("flash", FLASH_DATA))
            if not words:
                raise Refused("nothing to set")
            job = BoardJob(host, words, line, block)
            check_job(job)
            job.commands = plan_commands(job, {}, _Texts(device, timeout,
                                                         flash_timeout))
            jobs.append(job)
        except Refused as exc:
            problems.append(f"{path}:{line}: {exc}")
    if problems:
        raise Refused("\n".join(problems))
    if not jobs:
        raise Refused(f"{path}: no boards")
    check_batch_duplicates(path, jobs)
    return jobs


@dataclass
class _Texts:
    """What plan_commands needs of the options."""
    device: str
    timeout: float
    flash_timeout: float


