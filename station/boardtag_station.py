"""boardtag-station: program board identities over boardtag's TCP protocol.

A production station connects to "boardtag eth" on a board (TCP port 37774)
and sends command texts "<device name> <word> <data>", one at a time; the
board answers each with the bytes "ok" or "error" and nothing else.

The protocol has no framing: the board takes whatever one receive returns as
one command text. So this client sends one whole text, waits for its reply
(with a time-out) and only then sends the next; after a time-out or a reply
it cannot read it abandons the connection rather than risk a late reply or
two merged texts. Everything the protocol cannot carry is refused before the
first byte goes out: spaces and control characters (they would split or end
a token), "exit" anywhere in a text (the board would end its service), values
longer than the board takes, MAC addresses that are not 12 hex digits, and
texts under the board's 13-byte minimum.

Every board is put on record (station_records) with the values it gets;
those values are claimed in the records database before the first byte goes
to the board, so no two boards get one serial number or MAC address.

Standard library only (psycopg 3 for a PostgreSQL database), so it runs on
any station with a Python 3.
"""

import argparse
import csv
import os
import select
import socket
import sys
import time
from dataclasses import dataclass, field as dc_field

import station_records
from station_records import Conflict, MacBlock, RecordsError

PORT = 37774
DEFAULT_DEVICE = "boardtag-station"
DEFAULT_TIMEOUT = 5.0
DEFAULT_FLASH_TIMEOUT = 900.0

# What the board's service accepts (see boardtag(1)).
MIN_TEXT_BYTES = 13          # 12 bytes or fewer are refused by the board
MAX_DEVICE_CHARS = 31        # a token other than the last fits a 32-byte slot
SN_MAX_BYTES = 80            # the serial number field
MAC_DIGITS = 12              # the wire form of a MAC address
FLASH_DATA = "android"       # the only data that makes "flash" run the update
EXIT_WORD = "exit"           # ends the board's service wherever it appears
# A one-character serial number is the shortest text the station sends:
# "<device> sn X" must still reach MIN_TEXT_BYTES.
MIN_DEVICE_CHARS = MIN_TEXT_BYTES - len(" sn X")

FIELD_WORDS = ("sn", "mac1", "mac2")
COMMAND_WORDS = FIELD_WORDS + ("flash", "stop")
BATCH_COLUMNS = ("host",) + FIELD_WORDS + ("flash",)
REPLIES = (b"ok", b"error")

EXIT_OK = 0
EXIT_ERROR_REPLY = 1
EXIT_REFUSED = 2
EXIT_NO_REPLY = 3
EXIT_RECORDS = 4
EXIT_INTERRUPTED = 130

# Results in the log, and the exit status each one calls for.
RESULT_STATUS = {
    "ok": EXIT_OK,
    "error": EXIT_ERROR_REPLY,
    "not-sent": EXIT_OK,        # the failure before it carries the status
    "connect-failed": EXIT_NO_REPLY,
    "timeout": EXIT_NO_REPLY,
    "closed": EXIT_NO_REPLY,
    "bad-reply": EXIT_NO_REPLY,
    "refused": EXIT_REFUSED,    # the records give a value to another board
}

LOG_COLUMNS = ("time", "run", "row", "host", "field", "value", "result",
               "detail")
HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
TRUE_WORDS = ("yes", "y", "true", "1")
FALSE_WORDS = ("no", "n", "false", "0", "")


class Refused(ValueError):
    """A value or command the protocol cannot carry; nothing was sent."""


class NoReply(Exception):
    """A command got no usable reply; `result` names how (a log result)."""

    def __init__(self, result, detail):
        super().__init__(detail)
        self.result = result
        self.detail = detail


# ---------------------------------------------------------------------------
# Validation and command texts

def _plain_token(what, value):
    """Refuse anything but printable ASCII without spaces.

    A space splits a token, a NUL ends the text, and the board keeps every
    other control character (tab, CR, LF) inside the token and so writes it
    into the EEPROM; none of them belongs in an identity field.
    """
    for ch in value:
        if not "\x21" <= ch <= "\x7e":
            if ch == " ":
                raise Refused(f"{what} {value!r} contains a space, which "
                              "would split the command text")
            raise Refused(f"{what} {value!r} contains {ch!r}; only printable "
                          "ASCII characters other than space can be sent")
    return value


def check_device_name(name):
    """Return the device name if every text built with it can be sent."""
    _plain_token("device name", name)
    if not MIN_DEVICE_CHARS <= len(name) <= MAX_DEVICE_CHARS:
        raise Refused(f"device name {name!r} has {len(name)} characters; it "
                      f"needs {MIN_DEVICE_CHARS} to {MAX_DEVICE_CHARS} so that "
                      f"every command text has at least {MIN_TEXT_BYTES} bytes "
                      "and the name fits the board's token slot")
    return name


def check_serial(value):
    """Return the serial number as sent: 1 to 80 printable characters."""
    _plain_token("serial number", value)
    if not value:
        raise Refused("empty serial number")
    if len(value) > SN_MAX_BYTES:
        raise Refused(f"serial number {value!r} has {len(value)} characters; "
                      f"the field holds at most {SN_MAX_BYTES}")
    return value


def normalise_mac(value):
    """Return the 12-digit wire form of a MAC address.

    Accepts "aabbccddeeff", "aa:bb:cc:dd:ee:ff" and "aa-bb-cc-dd-ee-ff";
    separators are dropped, the digits' case is kept as given.
    """
    digits = value
    for sep in ":-":
        if sep in value:
            groups = value.split(sep)
            if len(groups) != 6 or any(len(g) != 2 for g in groups):
                break
            digits = "".join(groups)
            break
    if len(digits) != MAC_DIGITS or not HEX_DIGITS.issuperset(digits):
        raise Refused(f"MAC address {value!r} is not 12 hexadecimal digits "
                      "(aabbccddeeff, aa:bb:cc:dd:ee:ff or aa-bb-cc-dd-ee-ff)")
    problem = station_records.mac_problem(digits)
    if problem:
        raise Refused(f"MAC address {value!r} is {problem}; a board's "
                      "address must be a unicast one")
    return digits


def command_data(word, value=None):
    """The data token for a command word, from the value the user gave."""
    if word == "sn":
        return check_serial(value)
    if word in ("mac1", "mac2"):
        return normalise_mac(value)
    if word == "flash":
        return FLASH_DATA
    raise Refused(f"no such command {word!r}")


def build_text(device, word, data):
    """The bytes of one command text, checked against what the board takes."""
    text = f"{check_device_name(device)} {word} {data}"
    if EXIT_WORD in text:
        raise Refused(f"command text {text!r} contains {EXIT_WORD!r}, which "
                      "would end the board's service")
    raw = text.encode("ascii")
    if len(raw) < MIN_TEXT_BYTES:
        raise Refused(f"command text {text!r} has {len(raw)} bytes; the board "
                      f"refuses fewer than {MIN_TEXT_BYTES}")
    return raw


@dataclass
class Command:
    """One exchange with a board: the log's field and value, and the bytes."""
    field: str
    value: str
    text: bytes
    timeout: float


def make_command(device, word, value, timeout, flash_timeout):
    if word == "stop":
        return Command("stop", EXIT_WORD, EXIT_WORD.encode(), timeout)
    data = command_data(word, value)
    wait = flash_timeout if word == "flash" else timeout
    return Command(word, data, build_text(device, word, data), wait)


# ---------------------------------------------------------------------------
# Talking to one board

class Link:
    """One TCP connection to a board's service, one command at a time."""

    def __init__(self, host, port, timeout):
        try:
            infos = socket.getaddrinfo(host, port, socket.AF_INET,
                                       socket.SOCK_STREAM)
        except (socket.gaierror, UnicodeError) as exc:
            raise NoReply("connect-failed", f"cannot resolve {host}: {exc}")
        last = None
        for family, kind, proto, _, addr in infos:
            sock = socket.socket(family, kind, proto)
            try:
                sock.settimeout(timeout)
                sock.connect(addr)
            except OSError as exc:
                sock.close()
                last = exc
                continue
            # Each text leaves in one segment as soon as it is written.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock = sock
            return
        if isinstance(last, socket.timeout):
            raise NoReply("connect-failed",
                          f"connecting to {host}:{port} timed out after "
                          f"{timeout:g} s")
        reason = last.strerror if last and last.strerror else last
        raise NoReply("connect-failed", f"cannot connect to {host}:{port}: "
                      f"{reason}")

    def close(self):
        self.sock.close()

    def _check_idle(self):
        """Before sending: nothing may be waiting, not even an end of stream.

        Stray bytes would be read as the next reply, and a connection the
        board has closed would swallow the text.
        """
        readable, _, _ = select.select([self.sock], [], [], 0)
        if not readable:
            return
        try:
            stray = self.sock.recv(64)
        except OSError as exc:
            raise NoReply("closed", f"connection lost: {exc}")
        if not stray:
            raise NoReply("closed", "the board closed the connection")
        raise NoReply("bad-reply", f"unexpected bytes {stray!r} from the board")

    def _send(self, text, timeout):
        self._check_idle()
        try:
            self.sock.settimeout(timeout)
            self.sock.sendall(text)
        except OSError as exc:
            raise NoReply("closed", f"sending failed: {exc}")

    def _receive(self, deadline, late):
        """One receive before the deadline; `late` says what did not come."""
        remaining = deadline - time.monotonic()
        try:
            if remaining <= 0:
                raise socket.timeout
            self.sock.settimeout(remaining)
            return self.sock.recv(64)
        except socket.timeout:
            raise NoReply("timeout", late)
        except OSError as exc:
            raise NoReply("closed", f"connection lost: {exc}")

    def exchange(self, text, timeout):
        """Send one command text and return its reply, "ok" or "error"."""
        self._send(text, timeout)
        deadline = time.monotonic() + timeout
        reply = b""
        while reply not in REPLIES:
            if not any(r.startswith(reply) for r in REPLIES):
                raise NoReply("bad-reply", f"unexpected reply {reply!r}")
            got = f" (got {reply!r})" if reply else ""
            chunk = self._receive(deadline,
                                  f"no reply within {timeout:g} s{got}")
            if not chunk:
                raise NoReply("closed", "the board closed the connection "
                              f"without replying{got}")
            reply += chunk
        return reply.decode()

    def stop_service(self, timeout):
        """Send "exit" and wait for the board to close without a reply."""
        self._send(EXIT_WORD.encode(), timeout)
        chunk = self._receive(time.monotonic() + timeout,
                              "the board did not close the connection "
                              f"within {timeout:g} s")
        if chunk:
            raise NoReply("bad-reply", f"unexpected reply {chunk!r} to exit")
        return "ok"


now_text = station_records.now_text


@dataclass
class Outcome:
    time: str
    host: str
    field: str
    value: str
    result: str
    detail: str
    run: str = ""
    row: int = 0

    def row_cells(self):
        return [getattr(self, name) for name in LOG_COLUMNS]


def program_board(host, port, commands, connect_timeout, record=None,
                  sending=None):
    """Carry out one board's commands in order; stop at the first failure.

    Each outcome goes to `record(index, outcome)` as soon as it is known,
    and all of them are returned; `sending(index)` is called just before a
    command's text goes out.

    A board whose serial number was refused should not get its MAC addresses
    or an eMMC flash, and after a time-out the connection cannot be trusted
    with another text, so whatever follows a failure is logged as not sent.
    """
    outcomes = []

    def log(i, result, detail=""):
        cmd = commands[i]
        outcome = Outcome(now_text(), host, cmd.field, cmd.value, result,
                          detail)
        outcomes.append(outcome)
        if record:
            record(i, outcome)

    def rest_not_sent(start):
        for i in range(start, len(commands)):
            log(i, "not-sent", "an earlier command failed")

    try:
        link = Link(host, port, connect_timeout)
    except NoReply as exc:
        log(0, exc.result, exc.detail)
        rest_not_sent(1)
        return outcomes
    try:
        for i, cmd in enumerate(commands):
            if sending:
                sending(i)
            try:
                if cmd.field == "stop":
                    reply = link.stop_service(cmd.timeout)
                    log(i, reply, "the service ended")
                else:
                    reply = link.exchange(cmd.text, cmd.timeout)
                    log(i, reply, failure_detail(cmd, reply))
            except NoReply as exc:
                reply = exc.result
                log(i, exc.result, failure_detail(cmd, exc.result, exc.detail))
            if reply != "ok":
                rest_not_sent(i + 1)
                break
    finally:
        link.close()
    return outcomes


def failure_detail(cmd, result, detail=""):
    """Why a command failed, in words a line operator can act on."""
    if cmd.field == "flash":
        if result == "timeout":
            return (f"no reply within the flash time-out ({cmd.timeout:g} s); "
                    "the update may still be running")
        if result == "error":
            return ("the board answered \"error\": the update script failed "
                    "or could not be started")
        if result == "closed":
            return f"connection lost during the update: {detail}"
    elif result == "error":
        return "the board answered \"error\""
    return detail


def exit_status(outcomes):
    """0 only if every command got "ok"; otherwise the worst failure."""
    return max((RESULT_STATUS[o.result] for o in outcomes), default=EXIT_OK)


# ---------------------------------------------------------------------------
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


# ---------------------------------------------------------------------------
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


# ---------------------------------------------------------------------------
# Command line

USAGE = """\
boardtag-station --host HOST [options] COMMAND [COMMAND ...]
       boardtag-station [options] batch FILE.csv --log RESULT.csv
       boardtag-station [--db DB] [--run RUN] records"""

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

records
  Write every board on record (or those of --run) to standard output as
  CSV: run,row,station,host,sn,mac1,mac2,flash,state,claimed,finished, the
  result of each of sn, mac1, mac2 and flash, and why one failed.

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
  130 interrupted; the board in progress may be partly programmed
  With several boards the highest status wins."""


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
                        f"${station_records.ENV_DB}, else "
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
                        help="check everything and print the texts that "
                        "would be sent; send nothing")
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


class Run:
    """One station run: the records store, the log, and each board's claim
    and outcomes on record as they happen."""

    def __init__(self, args, store, log):
        self.args = args
        self.store = store
        self.log = log
        self.run_id = None

    def start(self, source):
        self.run_id = self.store.start_run(self.args.station, source)

    def program(self, job):
        """Claim, then program one board; its outcomes."""
        try:
            attempt, commands = self.store.claim(
                self.run_id, job.row, self.args.station, job.host,
                job.value("sn"), job.macs(), job.value("flash") is not None,
                lambda macs: plan_commands(job, macs, self.args),
                block=self.args.mac_block if job.block else None,
                reprogram=self.args.reprogram)
        except Conflict as exc:
            outcome = Outcome(now_text(), job.host, "sn",
                              job.value("sn") or "", "refused", str(exc),
                              self.run_id, job.row)
            self.log.write(outcome)
            return [outcome]

        def sending(i):
            self.store.set_result(attempt, i, station_records.SENT)

        def record(i, outcome):
            outcome.run, outcome.row = self.run_id, job.row
            self.log.write(outcome)
            self.store.set_result(attempt, i, outcome.result, outcome.detail)

        outcomes = program_board(job.host, self.args.port, commands,
                                 self.args.timeout, record, sending)
        self.store.finish(attempt, all(o.result == "ok" for o in outcomes))
        return outcomes


def precheck(store, jobs, where):
    """Refuse the batch when the records give one of its MAC addresses to
    another board: that row could never be programmed."""
    problems = []
    for job in jobs:
        for problem in store.conflicts(job.value("sn"), job.macs()):
            problems.append(f"{where(job)}: {problem}")
    if problems:
        raise Refused("\n".join(problems))


LOW_SHARE = 10          # a block runs low below one tenth of it free


def block_check(store, block, boards, progress_note, reprogram):
    """Say how a block stands before a batch; refuse when none is left
    (unless the boards are on record with their addresses already)."""
    free = store.free_count(block)
    if free < 2 and not reprogram:
        raise Refused(block.exhausted(free))
    need = 2 * boards
    if free < need:
        progress_note(f"warning: the MAC block {block} has {free} free "
                      f"addresses for {boards} boards: only {free // 2} of "
                      "them can get two, the others will be refused")
    elif free - need < max(block.size // LOW_SHARE, 2):
        progress_note(f"warning: the MAC block {block} runs low: "
                      f"{free - need} of {block.size} addresses will be free "
                      "after this batch")


def run_jobs(jobs, args, progress, source):
    store = station_records.open_store(args.db)
    try:
        where = ((lambda job: f"{source}:{job.row}") if progress
                 else (lambda job: "command line"))
        precheck(store, jobs, where)
        note = (progress.note if progress else
                lambda text: print(f"boardtag-station: {text}",
                                   file=sys.stderr))
        if args.mac_block:
            block_check(store, args.mac_block, len(jobs), note,
                        args.reprogram)
        log = ResultLog(args.log)
        run = Run(args, store, log)
        try:
            run.start(source)
            if progress:
                note(f"run {run.run_id} on station {args.station}, records "
                     f"in {store.where}")
            status = EXIT_OK
            for job in jobs:
                if progress:
                    progress.start(job.host)
                try:
                    outcomes = run.program(job)
                except RecordsError as exc:
                    exc.mid_batch = True
                    raise
                status = max(status, exit_status(outcomes))
                if progress:
                    progress.board_done(job.host, outcomes, job.row)
                else:
                    for o in outcomes:
                        print(f"{o.host} {o.field} {o.value}: {o.result}"
                              + (f" ({o.detail})" if o.detail else ""),
                              file=sys.stdout if o.result == "ok"
                              else sys.stderr)
        finally:
            log.close()
        if progress:
            progress.finish()
        return status
    finally:
        store.close()


def export_records(args):
    store = station_records.open_store(args.db)
    try:
        store.export(sys.stdout, args.run)
    finally:
        store.close()
    return EXIT_OK


def main(argv=None):
    parser = make_parser()
    args = parser.parse_intermixed_args(argv)
    words = args.words
    try:
        if words[:1] == ["records"]:
            if len(words) > 1:
                parser.error("records takes no arguments")
            return export_records(args)
        if args.run:
            parser.error("--run goes with records")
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
        if args.dry_run:
            for job in jobs:
                for cmd in job.commands:
                    print(f"{job.host}: {cmd.text.decode()}")
            return EXIT_OK
        progress = (Progress(len(jobs), sys.stderr)
                    if words[0] == "batch" else None)
        return run_jobs(jobs, args, progress, source)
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
        after = ("the batch stops: no further board is contacted"
                 if getattr(exc, "mid_batch", False)
                 else "no board was contacted")
        print(f"boardtag-station: {text}; {after}", file=sys.stderr)
        return EXIT_RECORDS
    except KeyboardInterrupt:
        print("\nboardtag-station: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
