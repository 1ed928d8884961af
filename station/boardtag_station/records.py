"""Provisioning records of boardtag-station: which board got which values.

Every board the station programs is one attempt on record: its run, row,
station, host, serial number, MAC addresses and the outcome of each command.
The values a board gets are claimed in the database, in one transaction,
before anything is sent to it; the schema makes the uniqueness the
database's job:

- `boards`: one row per serial number (PRIMARY KEY), with the MAC addresses
  it holds;
- `mac_claims`: one row per MAC address (PRIMARY KEY), the serial number
  that holds it and in which field, so an address is unique across mac1 and
  mac2 of every board;
- `runs`, `attempts` and `commands`: what each run did to each board.

Once any command text has gone to a board, its claim is never given back:
a board whose programming failed keeps its values on record (as failed),
since it may hold some of them already. A claim on which nothing was sent
(the board's service never came up) is released: its attempt stays on
record as released and its MAC addresses return to their block.

Each command is marked "sent" before its text goes out and gets its result
once the reply is in, so a station that dies at any point leaves records
that tell, board by board, what was never sent ("pending"), what went out
without an answer on record ("sent") and what was answered.

The default store is an SQLite file (several processes may share it: WAL,
claims under BEGIN IMMEDIATE, a busy time-out). A postgresql:// URL selects
PostgreSQL through psycopg 3, imported only then. The URL must not carry a
password: libpq takes it from PGPASSWORD, the password file (PGPASSFILE,
~/.pgpass) or its service file, so it never reaches a command line, a log
or an export.
"""

import csv
import datetime
import os
import random
import re
import secrets
import sqlite3
import threading
import time
import urllib.parse

ENV_DB = "BOARDTAG_STATION_DB"
BUSY_WAIT = 60.0                # seconds a transaction waits for other stations
SQLITE_BUSY_TIMEOUT = 0.002     # SQLite's own wait before it says "locked"
PG_CONNECT_TIMEOUT = 10         # seconds
PG_LOCK_KEY = 377740            # advisory lock taken while the schema is made

MAC_BITS = 48
MAC_LAST = (1 << MAC_BITS) - 1

# Command results of the records beyond the station's reply results.
PENDING = "pending"             # claimed, not sent
SENT = "sent"                   # handed to the network; no answer on record

EXPORT_COLUMNS = ("run", "row", "station", "host", "sn", "mac1", "mac2",
                  "flash", "state", "claimed", "finished",
                  "sn_result", "mac1_result", "mac2_result", "flash_result",
                  "detail", "version", "batch", "checksum", "mac_block")


class RecordsError(Exception):
    """The records database cannot be opened, read or written."""


class NoDatabase(RecordsError):
    """A command that only reads found no records database."""


class Conflict(ValueError):
    """A value the records give to another board, or none left to give."""


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(
        timespec="milliseconds")


def new_run_id():
    stamp = datetime.datetime.now(datetime.timezone.utc)
    return stamp.strftime("%Y%m%dT%H%M%SZ-") + secrets.token_hex(3)


def scrub(text):
    """The text with the PGPASSWORD value taken out, wherever it shows."""
    password = os.environ.get("PGPASSWORD")
    if password:
        text = text.replace(password, "********")
    return text


# ---------------------------------------------------------------------------
# MAC addresses as numbers

def mac_number(digits):
    return int(digits, 16)


def mac_digits(number):
    return f"{number:012x}"


def mac_problem(digits):
    """Why a 12-digit MAC address must never be given to a board, or None."""
    number = mac_number(digits)
    if number == 0:
        return "the all-zero address"
    if number == MAC_LAST:
        return "the broadcast address"
    if number >> 40 & 1:
        return "a multicast address (the I/G bit of the first octet is set)"
    return None


MAC_TEXT = re.compile(r"^[0-9a-fA-F]{2}([:-]?)(?:[0-9a-fA-F]{2}\1){4}"
                      r"[0-9a-fA-F]{2}$")


def _parse_mac(text):
    if not MAC_TEXT.match(text):
        raise ValueError(f"{text!r} is not a MAC address")
    return mac_number(re.sub("[:-]", "", text))


class MacBlock:
    """A block of addresses bought for the line: "first/prefix-length" or
    "first-last". Every address in it must be one a board may get, so a
    block holds one first octet, with the I/G bit clear."""

    def __init__(self, text):
        self.text = text
        try:
            if "/" in text:
                base, _, bits = text.partition("/")
                prefix = int(bits)
                if not 8 <= prefix <= 47:
                    raise ValueError("the prefix length must be 8 to 47")
                first = _parse_mac(base)
                size = 1 << (MAC_BITS - prefix)
                if first & (size - 1):
                    raise ValueError(f"{base} has bits set past /{prefix}")
                last = first + size - 1
            else:
                parts = text.split("-")
                # aa-bb-cc-dd-ee-ff-aa-bb-cc-dd-ee-ff: two dashed addresses
                if len(parts) == 12:
                    parts = ["-".join(parts[:6]), "-".join(parts[6:])]
                if len(parts) != 2:
                    raise ValueError("expected FIRST/BITS or FIRST-LAST")
                first, last = _parse_mac(parts[0]), _parse_mac(parts[1])
                if last < first:
                    raise ValueError("the last address comes before the first")
        except ValueError as exc:
            raise Conflict(f"MAC block {text!r}: {exc}")
        if first >> 40 != last >> 40 or first >> 40 & 1:
            raise Conflict(f"MAC block {text!r} holds multicast addresses: a "
                           "block keeps one first octet with its lowest bit "
                           "(I/G) clear")
        self.first = max(first, 1)          # never the all-zero address
        self.last = last

    @property
    def size(self):
        return self.last - self.first + 1

    def exhausted(self, free):
        return (f"the MAC block {self.text} is exhausted: {free} of its "
                f"{self.size} addresses left, and a board takes two")

    def __str__(self):
        return self.text


# ---------------------------------------------------------------------------
# Where the records are

def default_db():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "boardtag-station", "records.db")


def is_postgres(target):
    return target.startswith(("postgresql://", "postgres://"))


def check_url(url):
    """Refuse a database URL that carries a password; return its display
    form. The refusal never repeats the password."""
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
    shown = display_url(url)
    if parts.password is not None or "password" in query:
        raise Conflict(
            f"--db {shown}: the URL carries a password, which would show on "
            "the command line of this process to every user of the station; "
            "give it in PGPASSWORD or a password file (PGPASSFILE, "
            "~/.pgpass) instead")
    return shown


def display_url(url):
    """The URL with any password replaced by asterisks."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc
    if parts.password is not None:
        user, _, host = netloc.rpartition("@")
        netloc = user.split(":", 1)[0] + ":********@" + host
    query = parts.query
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    if any(k == "password" for k, _ in pairs):
        query = urllib.parse.urlencode(
            [(k, "********" if k == "password" else v) for k, v in pairs])
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, query,
                                    ""))


def open_store(target=None, create=True):
    """The records store named by --db (or $BOARDTAG_STATION_DB, or the
    default SQLite file). Without `create`, for commands that only read,
    a database that does not exist is refused rather than made empty."""
    target = target or os.environ.get(ENV_DB) or default_db()
    if is_postgres(target):
        return PostgresStore(target, create)
    if target.startswith("sqlite:"):
        target = target[len("sqlite:"):]
        if target.startswith("//"):
            target = target[2:]
    elif URL_SCHEME.match(target):
        # Taken as a file name, mysql://host/db would become an SQLite
        # file in a folder named "mysql:".
        raise RecordsError(
            f"--db {display_url(target)}: not a kind of records database "
            "this station keeps (an SQLite file, sqlite:PATH or "
            "postgresql://USER@HOST/DBNAME)")
    if not create and not os.path.exists(target):
        raise NoDatabase(f"no records database at {target}")
    return SqliteStore(target, create)


URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


# ---------------------------------------------------------------------------
# The stores

SCHEMA = """
CREATE TABLE IF NOT EXISTS runs (
    run_id TEXT PRIMARY KEY,
    station TEXT NOT NULL,
    started TEXT NOT NULL,
    source TEXT NOT NULL{run_columns}
);
CREATE TABLE IF NOT EXISTS boards (
    sn TEXT PRIMARY KEY,
    mac1 {mac} UNIQUE,
    mac2 {mac} UNIQUE,
    run_id TEXT NOT NULL REFERENCES runs (run_id),
    row_number INTEGER NOT NULL,
    station TEXT NOT NULL,
    claimed TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mac_claims (
    mac {mac} PRIMARY KEY,
    sn TEXT NOT NULL REFERENCES boards (sn),
    field TEXT NOT NULL CHECK (field IN ('mac1', 'mac2')),
    UNIQUE (sn, field)
);
CREATE TABLE IF NOT EXISTS attempts (
    attempt_id {serial},
    run_id TEXT NOT NULL REFERENCES runs (run_id),
    row_number INTEGER NOT NULL,
    station TEXT NOT NULL,
    host TEXT NOT NULL,
    sn TEXT REFERENCES boards (sn),
    mac1 TEXT,
    mac2 TEXT,
    flash INTEGER NOT NULL,
    state TEXT NOT NULL,
    claimed TEXT NOT NULL,
    finished TEXT
);
CREATE TABLE IF NOT EXISTS commands (
    attempt_id BIGINT NOT NULL REFERENCES attempts (attempt_id),
    seq INTEGER NOT NULL,
    field TEXT NOT NULL,
    value TEXT NOT NULL,
    result TEXT NOT NULL,
    detail TEXT NOT NULL,
    time TEXT NOT NULL,
    PRIMARY KEY (attempt_id, seq)
);
"""

# What a run keeps of where its boards came from, beyond the schema's
# first version: added to an older database's runs table when it is opened.
RUN_COLUMNS = ("version", "batch", "checksum", "mac_block")
RUN_COLUMNS_SQL = "".join(f",\n    {name} TEXT" for name in RUN_COLUMNS)

# Attempt states.
CLAIMED = "claimed"             # values claimed; the board is in progress
OK = "ok"
FAILED = "failed"
RELEASED = "released"           # nothing was sent; its values went back


class Taken(Conflict):
    """The board of a row is on record from a run of the same batch row (or,
    resuming, any run) as done, in progress or failed at another station:
    not a failure of this one."""

    NOTES = {OK: "", CLAIMED: " (in progress)", FAILED: " (failed)"}

    def __init__(self, station, run_id, state, mine):
        self.station, self.run_id, self.state = station, run_id, state
        self.mine = mine
        if mine:
            text = f"already done (run {run_id})"
        else:
            text = f"taken by station {station}{self.NOTES[state]}"
        super().__init__(text)


class Store:
    """What both stores share; subclasses give the connection and the
    transaction that serialises claims."""

    marker = "?"
    where = ""

    # -- plumbing

    def _sql(self, text):
        return text if self.marker == "?" else text.replace("?", "%s")

    def _fail(self, doing, exc):
        return RecordsError(scrub(f"records database {self.where}: {doing}: "
                                  f"{exc}".rstrip()))

    def _run(self, doing, fn, claim=False, write=True):
        """fn(cursor) inside one transaction; errors become RecordsError,
        refusals (Conflict) roll back and pass on. A transaction that found
        the database busy is tried again from the start, for a while. The
        boards a station programs at once share its one connection, one
        transaction at a time."""
        with self._lock:
            return self._retry(doing, lambda: self._once(fn, claim, write))

    def _retry(self, doing, step):
        deadline = time.monotonic() + BUSY_WAIT
        while True:
            try:
                return step()
            except Conflict:
                raise
            except self.errors as exc:
                if not self._busy(exc) or time.monotonic() > deadline:
                    raise self._fail(doing, exc) from None
            # Short, uneven pauses: a station that waits must find the gaps
            # between another station's transactions, which come every few
            # milliseconds while that one talks to its board.
            time.sleep(random.uniform(0.0005, 0.003))

    def _once(self, fn, claim, write):
        cur = self._begin(claim, write)
        try:
            result = fn(cur)
        except BaseException:
            try:
                self._rollback(cur)
            except self.errors:
                pass
            raise
        self._commit(cur)
        return result

    def _busy(self, exc):
        return False

    def _exec(self, cur, text, args=()):
        cur.execute(self._sql(text), args)
        return cur

    def close(self):
        try:
            self.conn.close()
        except self.errors:
            pass

    # -- runs and claims

    def start_run(self, station, source, version=None, batch=None,
                  checksum=None, block=None):
        run_id = new_run_id()
        self._run("starting a run", lambda cur: self._exec(
            cur, "INSERT INTO runs (run_id, station, started, source, "
            "version, batch, checksum, mac_block) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (run_id, station, now_text(), source, version, batch, checksum,
             block)))
        return run_id

    def _latest(self, cur, sn):
        """The latest attempt on board `sn` that was not released: (station,
        run, row, state, batch checksum), or None."""
        return self._exec(
            cur, "SELECT a.station, a.run_id, a.row_number, a.state, "
            "r.checksum FROM attempts a JOIN runs r ON r.run_id = a.run_id "
            "WHERE a.sn = ? AND a.state <> ? ORDER BY a.attempt_id DESC "
            "LIMIT 1", (sn, RELEASED)).fetchone()

    def release(self, attempt):
        """Give back what an attempt claimed when nothing was sent to its
        board: its MAC addresses, unless an earlier attempt on the board
        (which may have sent them) holds them too."""
        def work(cur):
            sn = self._exec(cur, "SELECT sn FROM attempts WHERE attempt_id = ?",
                            (attempt,)).fetchone()[0]
            self._exec(cur, "UPDATE attempts SET state = ?, finished = ? "
                       "WHERE attempt_id = ?", (RELEASED, now_text(), attempt))
            if sn is not None and self._latest(cur, sn) is None:
                self._exec(cur, "DELETE FROM mac_claims WHERE sn = ?", (sn,))
                self._exec(cur, "UPDATE boards SET mac1 = NULL, mac2 = NULL "
                           "WHERE sn = ?", (sn,))
        self._run("releasing a claim", work, claim=True)

    def _holder(self, cur, mac):
        """(serial number, field, description) of the board on record with
        this MAC address, or None."""
        row = self._exec(
            cur, "SELECT c.sn, c.field, b.station, b.run_id, b.row_number "
            "FROM mac_claims c JOIN boards b ON b.sn = c.sn WHERE c.mac = ?",
            (mac,)).fetchone()
        if row is None:
            return None
        sn, field, station, run, row_number = row
        return sn, field, (f"{field} of board {sn} (station {station}, run "
                           f"{run}, row {row_number})")

    def conflicts(self, sn, macs):
        """Read-only: why values given for board `sn` belong to another
        board on record; macs is {field: 12-digit lower-case}."""
        def look(cur):
            found = []
            for field, mac in macs.items():
                holder = self._holder(cur, mac)
                if holder and holder[:2] != (sn, field):
                    found.append(f"{field} {mac} is already {holder[2]}")
            return found
        return self._run("checking the batch", look, write=False)

    def claim(self, run_id, row_number, station, host, sn, macs, flash,
              plan, block=None, reprogram=False, resume=False,
              checksum=None, planned=None):
        """Claim a board's values and open its attempt, in one transaction.

        macs: {field: 12-digit lower-case} given for the board; with a block,
        the fields not given are taken from the board's record or the next
        free addresses of the block. plan(macs) gives the board's commands
        (with .field and .value), recorded as pending in the same
        transaction. Returns (attempt id, commands) or raises Conflict
        naming the board that holds a value.

        A board on record from the same row of a batch with this checksum
        (or, with `resume`, from any run) that is done, or in progress at
        another station, raises Taken, as does one that failed at another
        station (unless resuming); with `resume` any other board on record
        is programmed again with its recorded values.

        With `planned` (a set of MAC addresses as numbers), nothing is
        written: the claim is only worked out, read-only, as if the
        addresses in `planned` were taken too (those of the rows before,
        in a dry run), and its addresses are added to it; the attempt id
        is then None.
        """
        dry = planned is not None

        def work(cur):
            def write(text, args):
                if not dry:
                    return self._exec(cur, text, args)
            given = dict(macs)
            if sn is not None:
                board = self._exec(
                    cur, "SELECT mac1, mac2, run_id, row_number, station "
                    "FROM boards WHERE sn = ?", (sn,)).fetchone()
                latest = board and self._latest(cur, sn)
                if board is not None and latest is None:
                    # Only released attempts: the serial number holds nothing.
                    write("UPDATE boards SET run_id = ?, "
                               "row_number = ?, station = ?, claimed = ? "
                               "WHERE sn = ?", (run_id, row_number, station,
                                                now_text(), sn))
                elif board is not None:
                    self._check_taken(latest, given, board, row_number,
                                      station, checksum, resume)
                    if not (reprogram or resume):
                        raise Conflict(
                            f"serial number {sn} is already on record (station "
                            f"{board[4]}, run {board[2]}, row {board[3]}); "
                            "--reprogram programs that board again with its "
                            "recorded values")
                    recorded = {"mac1": board[0], "mac2": board[1]}
                    for field, mac in given.items():
                        if recorded[field] not in (None, mac):
                            raise Conflict(
                                f"board {sn} is on record with {field} "
                                f"{recorded[field]}, not {mac}")
                    if block is not None:
                        for field, mac in recorded.items():
                            if mac is not None:
                                given.setdefault(field, mac)
                else:
                    write("INSERT INTO boards (sn, run_id, "
                               "row_number, station, claimed) VALUES "
                               "(?, ?, ?, ?, ?)",
                               (sn, run_id, row_number, station, now_text()))
                if block is not None:
                    wanted = [f for f in ("mac1", "mac2") if f not in given]
                    free = self._free(cur, block, len(wanted), planned or ())
                    for field, mac in zip(wanted, free):
                        given[field] = mac
                for field in ("mac1", "mac2"):
                    if field in given:
                        self._claim_mac(cur, sn, field, given[field], dry)
            if dry:
                commands = plan(given)
                planned.update(mac_number(given[f]) for f in ("mac1", "mac2")
                               if f in given)
                return None, commands
            attempt = self._exec(
                cur, "INSERT INTO attempts (run_id, row_number, station, host,"
                " sn, mac1, mac2, flash, state, claimed) VALUES "
                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING attempt_id",
                (run_id, row_number, station, host, sn, given.get("mac1"),
                 given.get("mac2"), int(flash), CLAIMED,
                 now_text())).fetchone()[0]
            commands = plan(given)
            self._add_commands(cur, attempt, commands)
            return attempt, commands
        if dry:
            return self._run("working out a claim", work, write=False)
        return self._run("claiming values", work, claim=True)

    @staticmethod
    def _check_taken(latest, given, board, row_number, station, checksum,
                     resume):
        l_station, l_run, l_row, l_state, l_checksum = latest
        same_row = (checksum is not None and l_checksum == checksum
                    and l_row == row_number)
        # A station's own rows of an earlier run count as done only when
        # it resumes; otherwise they are refused as boards on record.
        if not (resume or (same_row and l_station != station)):
            return
        recorded = {"mac1": board[0], "mac2": board[1]}
        if any(recorded[f] != mac for f, mac in given.items()):
            return          # other values: refused as a board on record
        if l_state == OK:
            raise Taken(l_station, l_run, OK, l_station == station)
        if l_station == station:
            return
        # Another station's board: in progress there, or failed there. A
        # failure is that station's to report; resuming programs it again.
        if l_state == CLAIMED or (l_state == FAILED and not resume):
            raise Taken(l_station, l_run, l_state, False)

    def _claim_mac(self, cur, sn, field, mac, dry=False):
        holder = self._holder(cur, mac)
        if holder is not None:
            if holder[:2] == (sn, field):
                return
            raise Conflict(f"{field} {mac} is already {holder[2]}")
        if dry:
            return
        self._exec(cur, "INSERT INTO mac_claims (mac, sn, field) VALUES "
                   "(?, ?, ?)", (mac, sn, field))
        self._exec(cur, f"UPDATE boards SET {field} = ? WHERE sn = ?",
                   (mac, sn))

    def _claimed_in(self, cur, block):
        rows = self._exec(cur, "SELECT mac FROM mac_claims WHERE mac >= ? AND "
                          "mac <= ? ORDER BY mac",
                          (mac_digits(block.first), mac_digits(block.last)))
        return [mac_number(r[0]) for r in rows.fetchall()]

    def _free(self, cur, block, count, planned=()):
        """The next `count` addresses of the block no one holds (nor is
        planned to)."""
        found, candidate = [], block.first
        held = set(self._claimed_in(cur, block)).union(
            n for n in planned if block.first <= n <= block.last)
        for taken in sorted(held) + [block.last + 1]:
            while candidate < taken and len(found) < count:
                found.append(mac_digits(candidate))
                candidate += 1
            if len(found) == count:
                return found
            candidate = max(candidate, taken + 1)
        raise Conflict(block.exhausted(len(found)))

    def free_count(self, block):
        return self._run("counting free addresses", lambda cur: block.size
                         - len(self._claimed_in(cur, block)), write=False)

    # -- commands and outcomes

    def _add_commands(self, cur, attempt, commands):
        for seq, cmd in enumerate(commands):
            self._exec(cur, "INSERT INTO commands (attempt_id, seq, field, "
                       "value, result, detail, time) VALUES "
                       "(?, ?, ?, ?, ?, ?, ?)",
                       (attempt, seq, cmd.field, cmd.value, PENDING, "",
                        now_text()))

    def set_result(self, attempt, seq, result, detail=""):
        self._run("recording a result", lambda cur: self._exec(
            cur, "UPDATE commands SET result = ?, detail = ?, time = ? "
            "WHERE attempt_id = ? AND seq = ?",
            (result, scrub(detail), now_text(), attempt, seq)))

    def finish(self, attempt, ok):
        self._run("closing an attempt", lambda cur: self._exec(
            cur, "UPDATE attempts SET state = ?, finished = ? "
            "WHERE attempt_id = ?", (OK if ok else FAILED, now_text(),
                                     attempt)))

    # -- export

    def export(self, out, run_id=None, latest=False):
        """Write every attempt (of one run, if given) as CSV, oldest first;
        with `latest`, only each serial number's latest attempt (the latest
        that was not released, if there is one)."""
        def read(cur):
            where, args = ("WHERE a.run_id = ?", (run_id,)) if run_id else ("", ())
            attempts = self._exec(
                cur, "SELECT a.attempt_id, a.run_id, a.row_number, a.station,"
                " a.host, a.sn, a.mac1, a.mac2, a.flash, a.state, a.claimed, "
                "a.finished, r.version, r.batch, r.checksum, r.mac_block "
                "FROM attempts a JOIN runs r ON r.run_id = a.run_id "
                f"{where} ORDER BY a.attempt_id", args).fetchall()
            commands = {}
            for attempt_id, field, result, detail in self._exec(
                    cur, "SELECT attempt_id, field, result, detail FROM "
                    "commands ORDER BY attempt_id, seq").fetchall():
                commands.setdefault(attempt_id, []).append(
                    (field, result, detail))
            return attempts, commands
        attempts, commands = self._run("reading the records", read,
                                       write=False)
        if latest:
            attempts = latest_of_each(attempts)
        writer = csv.writer(out)
        writer.writerow(EXPORT_COLUMNS)
        for (attempt_id, run, row, station, host, sn, mac1, mac2, flash,
             state, claimed, finished, *origin) in attempts:
            results = {f: "" for f in ("sn", "mac1", "mac2", "flash")}
            details = []
            for field, result, detail in commands.get(attempt_id, []):
                if field in results:
                    results[field] = result
                if detail and result not in ("ok", PENDING):
                    details.append(f"{field}: {detail}")
            writer.writerow([run, row, station, host, sn or "", mac1 or "",
                             mac2 or "", "yes" if flash else "no", state,
                             claimed, finished or "", results["sn"],
                             results["mac1"], results["mac2"],
                             results["flash"], scrub("; ".join(details)),
                             *(value or "" for value in origin)])


def latest_of_each(attempts):
    """Of attempts in the order made (serial number 6th, state 10th), the
    latest per serial number, a released one only where nothing else is;
    attempts without a serial number are no board's and are left out."""
    chosen = {}
    for attempt in attempts:
        sn, state = attempt[5], attempt[9]
        if sn is None:
            continue
        if state != RELEASED or chosen.get(sn, attempt)[9] == RELEASED:
            chosen[sn] = attempt
    return sorted(chosen.values(), key=lambda a: a[0])


class SqliteStore(Store):
    errors = (sqlite3.Error,)

    def __init__(self, path, create=True):
        self.where = path
        self._lock = threading.RLock()
        try:
            folder = os.path.dirname(os.path.abspath(path))
            os.makedirs(folder, exist_ok=True)
            self.conn = sqlite3.connect(path, timeout=SQLITE_BUSY_TIMEOUT,
                                        isolation_level=None,
                                        check_same_thread=False)
            # WAL lets readers go on while a station writes; FULL makes each
            # commit durable before the next command goes to a board.
            self._retry("opening", lambda: self.conn.execute(
                "PRAGMA journal_mode = WAL"))
            self.conn.execute("PRAGMA synchronous = FULL")
            self.conn.execute("PRAGMA foreign_keys = ON")
            if create:
                self._run("making the tables", self._make_tables)
        except (OSError, sqlite3.Error) as exc:
            raise RecordsError(f"cannot open the records database {path}: "
                               f"{exc}") from None

    @staticmethod
    def _make_tables(cur):
        for statement in SCHEMA.format(serial="INTEGER PRIMARY KEY",
                                       mac="TEXT", run_columns=RUN_COLUMNS_SQL
                                       ).split(";"):
            if statement.strip():
                cur.execute(statement)
        have = {row[1] for row in cur.execute("PRAGMA table_info(runs)")}
        for name in RUN_COLUMNS:
            if name not in have:
                cur.execute(f"ALTER TABLE runs ADD COLUMN {name} TEXT")

    def _busy(self, exc):
        return isinstance(exc, sqlite3.OperationalError) and (
            "locked" in str(exc) or "busy" in str(exc))

    def _begin(self, claim, write):
        # A writing transaction takes the write lock at once, so two
        # stations never read the same free values and then both try to
        # write them.
        cur = self.conn.cursor()
        cur.execute("BEGIN IMMEDIATE" if write else "BEGIN")
        return cur

    def _commit(self, cur):
        cur.execute("COMMIT")

    def _rollback(self, cur):
        if self.conn.in_transaction:
            cur.execute("ROLLBACK")


class PostgresStore(Store):
    marker = "%s"

    def __init__(self, url, create=True):
        self.where = check_url(url)
        self._lock = threading.RLock()
        try:
            import psycopg
        except ImportError:
            raise RecordsError("a postgresql:// database needs psycopg 3 "
                               "(Debian: apt-get install python3-psycopg)")
        self.errors = (psycopg.Error,)
        try:
            self.conn = psycopg.connect(url, autocommit=True,
                                        connect_timeout=PG_CONNECT_TIMEOUT)
            if not create:
                return
            with self.conn.cursor() as cur:
                cur.execute("BEGIN")
                # Stations starting at once on a new database would race
                # to make the same tables.
                cur.execute("SELECT pg_advisory_xact_lock(%s)", (PG_LOCK_KEY,))
                for statement in SCHEMA.format(
                        serial="BIGINT GENERATED ALWAYS AS IDENTITY "
                        "PRIMARY KEY",
                        # Byte order, so that a block's range is a range of
                        # the text whatever the database's locale.
                        mac='TEXT COLLATE "C"',
                        run_columns=RUN_COLUMNS_SQL).split(";"):
                    if statement.strip():
                        cur.execute(statement)
                for name in RUN_COLUMNS:
                    cur.execute(f"ALTER TABLE runs ADD COLUMN IF NOT EXISTS "
                                f"{name} TEXT")
                cur.execute("COMMIT")
        except psycopg.Error as exc:
            raise RecordsError(scrub(
                f"cannot open the records database {self.where}: "
                f"{str(exc).strip()}")) from None

    def _begin(self, claim, write):
        cur = self.conn.cursor()
        cur.execute("BEGIN")
        if claim:
            # Claims from every station one after another: the free values
            # one reads are still free when it writes them.
            cur.execute("LOCK TABLE boards, mac_claims IN SHARE ROW "
                        "EXCLUSIVE MODE")
        return cur

    def _commit(self, cur):
        cur.execute("COMMIT")

    def _rollback(self, cur):
        cur.execute("ROLLBACK")
