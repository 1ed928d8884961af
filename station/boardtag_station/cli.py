"""The command line of boardtag-station."""

import argparse
import hashlib
import os
import socket
import sys

from . import records
from .batch import BoardJob, check_job, plan_commands, read_batch
from .line import dry_run, export_records, run_jobs
from .serve import DEFAULT_LISTEN, parse_listen, serve
from .logs import Progress
from .outcomes import (EXIT_CLOSED_PIPE, EXIT_INTERRUPTED, EXIT_OK,
                       EXIT_RECORDS, EXIT_REFUSED)
from .records import Conflict, MacBlock, RecordsError
from .version import VERSION
from .wire import (COMMAND_WORDS, DEFAULT_DEVICE, DEFAULT_FLASH_TIMEOUT,
                   DEFAULT_TIMEOUT, EXIT_WORD, FIELD_WORDS, FLASH_DATA,
                   MAX_DEVICE_CHARS, MIN_DEVICE_CHARS, PORT, Refused,
                   check_device_name, command_data)

# ---------------------------------------------------------------------------
# Command line

USAGE = """\
boardtag-station --host HOST [options] COMMAND [COMMAND ...]
       boardtag-station [options] batch FILE.csv --log RESULT.csv
       boardtag-station [--db DB] [--run RUN] [--latest] records
       boardtag-station [--db DB] [--listen HOST:PORT] serve"""

DESCRIPTION = """\
Program the identity of boards running "boardtag eth" (TCP port 37774):
serial number, MAC addresses, and the eMMC flash request. Commands are sent
one at a time; each waits for the board's "ok" or "error". Every board is
put on record, and the values it gets are claimed in the records database
before anything is sent to it.

commands (one board, in the order given, each at most once):
  sn VALUE      serial number: 1 to 80 printable ASCII characters, no space
  mac1 VALUE    MAC address 1: aabbccddeeff, aa:bb:cc:dd:ee:ff or
                aa-bb-cc-dd-ee-ff; sent as the 12 digits, case kept
  mac2 VALUE    MAC address 2, the same forms
  flash         start the board's eMMC update (waits --flash-timeout)
  stop          send "exit": ends the board's service for EVERY station,
                until someone starts "boardtag eth" again; last if combined

batch FILE.csv --log RESULT.csv
  A header row naming "host" and any of sn, mac1, mac2, flash (yes/no),
  then one row per board; an empty cell leaves that field alone. Each board
  gets its fields in the order sn, mac1, mac2, flash. All rows are checked
  before any board is contacted.

serve
  Serve a read-only web page of the line at --listen (default
  127.0.0.1:8080): runs, boards in flight and done per station, failures
  and why, yield, MAC blocks left; it updates itself every second.

records
  Write every board on record (or those of --run) to standard output as
  CSV: run,row,station,host,sn,mac1,mac2,flash,state,claimed,finished, the
  result of each of sn, mac1, mac2 and flash, why one failed, and the
  run's version, batch, checksum and mac_block; --latest: one row per
  serial number, its latest state.

Refused before anything is sent: values containing "exit", spaces or
control characters, anything the board cannot take, multicast, broadcast
and all-zero MAC addresses, a value two rows of a batch would get, and a
value the records give to another board (the refusal names it). A MAC
address needs the board's serial number with it. A serial number already
on record is refused unless --reprogram is given; the board then gets its
recorded values again, as a new attempt on record. A board stops at its
first failure: the commands after it are logged as not sent.

records database (--db, else $BOARDTAG_STATION_DB, else
~/.local/share/boardtag-station/records.db):
  an SQLite file, which several station processes on one machine may
  share, or postgresql://USER@HOST/DBNAME for stations on several
  machines. The password is never taken from the URL: libpq reads it from
  PGPASSWORD or the password file (PGPASSFILE, ~/.pgpass).

result log (--log, appended, header when new):
  time,run,row,host,field,value,result,detail - one row per command;
  result is ok, error, timeout, connect-failed, closed, bad-reply,
  not-sent or refused.

exit status:
  0  every command was answered "ok"
  1  a board answered "error"
  2  bad command line or refused value: nothing was sent (to that board)
  3  connection failed, time-out, connection closed or an unreadable reply
  4  the records database cannot be opened or written: nothing (more) was
     sent
  130 interrupted; a board in progress may be partly programmed
  141 the reader of standard output closed the pipe (records | head)
  With several boards the highest status wins."""


DEFAULT_CONNECT_WAIT = 60.0   # boards of a line boot within a minute
MAX_JOBS = 100


def file_checksum(path):
    """The SHA-256 of a batch file: rows of the same file on record are
    the same boards, whichever station took them."""
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError as exc:
        raise Refused(f"cannot read {path}: {exc.strerror}")


def _positive(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0: {text}")
    return value


def _port(text):
    value = int(text)
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"not a TCP port: {text}")
    return value


def _not_negative(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def _jobs(text):
    value = int(text)
    if not 1 <= value <= MAX_JOBS:
        raise argparse.ArgumentTypeError(f"must be 1 to {MAX_JOBS}: {text}")
    return value


def _mac_block(text):
    try:
        return MacBlock(text)
    except Conflict as exc:
        raise argparse.ArgumentTypeError(str(exc))


def make_parser():
    parser = argparse.ArgumentParser(
        prog="boardtag-station", usage=USAGE, description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", help="the board's IPv4 address or name")
    parser.add_argument("--port", type=_port, default=PORT,
                        help=f"TCP port (default {PORT})")
    parser.add_argument("--timeout", type=_positive, default=DEFAULT_TIMEOUT,
                        metavar="S", help="seconds to wait for a connection "
                        f"or a reply (default {DEFAULT_TIMEOUT:g})")
    parser.add_argument("--flash-timeout", type=_positive, metavar="S",
                        default=DEFAULT_FLASH_TIMEOUT,
                        help="seconds to wait for the reply to flash, which "
                        "comes when the update has ended (default "
                        f"{DEFAULT_FLASH_TIMEOUT:g})")
    parser.add_argument("--connect-wait", type=_not_negative, metavar="S",
                        default=DEFAULT_CONNECT_WAIT,
                        help="seconds to wait for a board's service to "
                        "listen, for boards that come up late (default "
                        f"{DEFAULT_CONNECT_WAIT:g}; 0 tries once)")
    parser.add_argument("--jobs", type=_jobs, default=1, metavar="N",
                        help="batch: program up to N boards at once "
                        "(default 1)")
    parser.add_argument("--resume", action="store_true",
                        help="batch: skip the rows on record as done with "
                        "the same values, program the rest")
    parser.add_argument("--version", action="version",
                        version=f"boardtag-station {VERSION}")
    parser.add_argument("--device", default=DEFAULT_DEVICE, metavar="NAME",
                        help="device name at the start of every command text, "
                        f"{MIN_DEVICE_CHARS} to {MAX_DEVICE_CHARS} characters "
                        f"(default {DEFAULT_DEVICE})")
    parser.add_argument("--log", metavar="RESULT.csv",
                        help="append one CSV row per command (required for "
                        "batch)")
    parser.add_argument("--db", metavar="DB",
                        help="the records database: an SQLite file or "
                        "postgresql://USER@HOST/DBNAME (default "
                        f"${records.ENV_DB}, else "
                        "~/.local/share/boardtag-station/records.db)")
    parser.add_argument("--station", metavar="NAME",
                        default=socket.gethostname(),
                        help="this station's name on record (default the "
                        "host name)")
    parser.add_argument("--mac-block", type=_mac_block, metavar="BLOCK",
                        help="give each board the next two free addresses "
                        "of BLOCK, aa:bb:cc:dd:ee:ff/BITS or FIRST-LAST")
    parser.add_argument("--reprogram", action="store_true",
                        help="program boards whose serial number is on record "
                        "again, with their recorded values")
    parser.add_argument("--run", metavar="RUN",
                        help="records: only the boards of this run")
    parser.add_argument("--dry-run", action="store_true",
                        help="check everything against the records (read "
                        "only) and print the texts each board would get, "
                        "and every refusal; send nothing")
    parser.add_argument("--listen", metavar="HOST:PORT",
                        help="serve: the address of the web page (default "
                        f"{DEFAULT_LISTEN}, loopback only)")
    parser.add_argument("--latest", action="store_true",
                        help="records: one row per serial number, its latest "
                        "state")
    parser.add_argument("words", nargs="*", help=argparse.SUPPRESS)
    return parser


def parse_commands(parser, words, args):
    """The (word, value) pairs of a single-board run, checked, in order."""
    pairs, seen = [], set()
    i = 0
    while i < len(words):
        word = words[i]
        if word not in COMMAND_WORDS:
            parser.error(f"unknown command {word!r}")
        if word in seen:
            parser.error(f"{word} given twice")
        if "stop" in seen:
            parser.error("stop must be the last command")
        seen.add(word)
        if word in FIELD_WORDS:
            if i + 1 >= len(words):
                parser.error(f"{word} needs a value")
            pairs.append((word, command_data(word, words[i + 1])))
            i += 1
        elif word == "flash":
            pairs.append((word, FLASH_DATA))
        else:
            pairs.append((word, EXIT_WORD))
        i += 1
    return pairs



def main(argv=None):
    parser = make_parser()
    args = parser.parse_intermixed_args(argv)
    words = args.words
    try:
        if words[:1] == ["serve"]:
            if len(words) > 1:
                parser.error("serve takes no arguments")
            try:
                host_port = parse_listen(args.listen or DEFAULT_LISTEN)
            except ValueError as exc:
                parser.error(f"--listen: {exc}")
            try:
                serve(args.db, "%s:%d" % host_port)
            except KeyboardInterrupt:
                pass            # the way to stop serving
            return EXIT_OK
        if args.listen:
            parser.error("--listen goes with serve")
        if words[:1] == ["records"]:
            if len(words) > 1:
                parser.error("records takes no arguments")
            return export_records(args)
        if args.run or args.latest:
            parser.error(f"{'--run' if args.run else '--latest'} goes with "
                         "records")
        check_device_name(args.device)
        if words and words[0] == "batch":
            if len(words) != 2:
                parser.error("batch takes one file: batch FILE.csv")
            if args.host is not None:
                parser.error("batch takes the hosts from the file, not --host")
            if not args.log and not args.dry_run:
                parser.error("batch needs --log RESULT.csv")
            jobs = read_batch(words[1], args.device, args.timeout,
                              args.flash_timeout, bool(args.mac_block))
            source = words[1]
            checksum = file_checksum(words[1])
        else:
            if not words:
                parser.error("no command given")
            if not args.host:
                parser.error("--host is required")
            job = BoardJob(args.host, parse_commands(parser, words, args), 1,
                           bool(args.mac_block))
            check_job(job)
            job.commands = plan_commands(job, {}, args)
            jobs = [job]
            source = "command line"
            checksum = None
            for name in ("jobs", "resume"):
                if getattr(args, name) != parser.get_default(name):
                    parser.error(f"--{name} goes with batch")
        if args.dry_run:
            return dry_run(jobs, args, source if checksum else None,
                           checksum)
        progress = (Progress(len(jobs), sys.stderr)
                    if words[0] == "batch" else None)
        return run_jobs(jobs, args, progress, source,
                        os.path.basename(source) if checksum else None,
                        checksum)
    except Refused as exc:
        for line in str(exc).splitlines():
            print(f"boardtag-station: refused: {line}", file=sys.stderr)
        return EXIT_REFUSED
    except Conflict as exc:
        print(f"boardtag-station: refused: {exc}", file=sys.stderr)
        return EXIT_REFUSED
    except RecordsError as exc:
        # libpq's messages come in several lines; one line here.
        text = " ".join(str(exc).split())
        after = ("; the batch stops: no further board is contacted"
                 if getattr(exc, "mid_batch", False)
                 else "" if words[:1] == ["records"] or args.dry_run
                 else "; no board was contacted")
        print(f"boardtag-station: {text}{after}", file=sys.stderr)
        return EXIT_RECORDS
    except BrokenPipeError:
        # The reader went away (records | head): what it did not take is
        # not wanted. Nothing more may reach the closed pipe, not even the
        # interpreter's last flush.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_CLOSED_PIPE
    except KeyboardInterrupt:
        print("\nboardtag-station: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
