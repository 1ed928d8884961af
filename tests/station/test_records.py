"""boardtag-station's records, against a fake board service, in an SQLite
file and in a PostgreSQL server the tests start: values claimed before
anything is sent, refusals naming the board that holds a value, MAC blocks,
the export, a database that is not there, and where a password never shows."""

import csv
import random
import signal
import socket
import subprocess
import time

import pytest

from support import postgres
from boardtag_station import records as station_records

# Station-side: no board and no root.
pytestmark = pytest.mark.host


def one_board(station, fake, *words, name="st-a"):
    return station.main(["--host", "127.0.0.1", "--port", str(fake.port),
                         "--timeout", "5", "--station", name, *words])


def batch(station, fake, tmp_path, text, *options, name="st-a"):
    rows = tmp_path / "rows.csv"
    rows.write_text(text)
    return station.main(["--port", str(fake.port), "--timeout", "5",
                         "--station", name, *options, "batch", str(rows),
                         "--log", str(tmp_path / "result.csv")])


def log_rows(tmp_path):
    return list(csv.DictReader((tmp_path / "result.csv").open()))


def test_a_value_held_by_another_board_refuses_the_batch(
        records, station, fake_board, tmp_path, capsys, db):
    fake = fake_board()
    assert one_board(station, fake, "sn", "SN-1", "mac1", "02:00:00:00:00:01",
                     "mac2", "02:00:00:00:00:02") == station.EXIT_OK
    run = records(db)[0]["run"]
    status = batch(station, fake, tmp_path,
                   "host,sn,mac1,mac2\n"
                   "127.0.0.1,SN-2,020000000003,020000000004\n"
                   "127.0.0.1,SN-3,020000000005,02:00:00:00:00:01\n",
                   name="st-b")
    assert status == station.EXIT_REFUSED
    assert fake.connections == 1
    assert (f"refused: {tmp_path}/rows.csv:3: mac2 020000000001 is already "
            f"mac1 of board SN-1 (station st-a, run {run}, row 1)"
            in capsys.readouterr().err)
    assert [r["sn"] for r in records(db)] == ["SN-1"]


@pytest.mark.parametrize("words, status, problem", [
    ([], "refused", "serial number SN-1 is already on record (station st-a"),
    (["--reprogram"], "ok", ""),
    (["--reprogram", "mac1", "020000000009"], "refused",
     "board SN-1 is on record with mac1 020000000001, not 020000000009"),
])
def test_a_serial_number_on_record(records, station, fake_board, tmp_path,
                                   capsys, db, words, status, problem):
    fake = fake_board()
    assert one_board(station, fake, "sn", "SN-1", "mac1",
                     "020000000001") == station.EXIT_OK
    options = [w for w in words if w.startswith("--")]
    more = [w for w in words if not w.startswith("--")] or ["mac1",
                                                             "020000000001"]
    done = one_board(station, fake, "--log", str(tmp_path / "result.csv"),
                     *options, "sn", "SN-1", *more)
    assert done == station.RESULT_STATUS[status]
    rows = log_rows(tmp_path)
    assert rows[0]["result"] == status and problem in rows[0]["detail"]
    attempts = records(db)
    assert [(a["sn"], a["mac1"], a["state"]) for a in attempts] == [
        ("SN-1", "020000000001", "ok")] * (2 if status == "ok" else 1)
    assert fake.connections == (2 if status == "ok" else 1)


def test_a_failed_board_keeps_its_claim(records, station, fake_board,
                                        tmp_path, db):
    fake = fake_board(lambda t: b"error" if b" mac2 " in t else b"ok")
    assert batch(station, fake, tmp_path,
                 "host,sn,mac1,mac2,flash\n"
                 "127.0.0.1,SN-1,0A0000000001,0a0000000002,yes\n") == \
        station.EXIT_ERROR_REPLY
    [attempt] = records(db)
    assert {k: attempt[k] for k in ("row", "station", "sn", "mac1", "mac2",
                                    "flash", "state", "sn_result",
                                    "mac1_result", "mac2_result",
                                    "flash_result")} == {
        "row": "2", "station": "st-a", "sn": "SN-1", "mac1": "0a0000000001",
        "mac2": "0a0000000002", "flash": "yes", "state": "failed",
        "sn_result": "ok", "mac1_result": "ok", "mac2_result": "error",
        "flash_result": "not-sent"}
    assert "mac2: the board answered \"error\"" in attempt["detail"]
    assert [r["run"] for r in log_rows(tmp_path)] == [attempt["run"]] * 4
    # The address stays the failed board's, whatever its case.
    assert one_board(station, fake, "sn", "SN-2", "mac1",
                     "0A0000000002") == station.EXIT_REFUSED
    assert fake.connections == 1


BLOCK = "02:00:00:00:00:00-02:00:00:00:00:07"


def test_mac_block(records, station, fake_board, tmp_path, capsys, db):
    fake = fake_board()
    # An address of the block taken by hand is skipped.
    assert one_board(station, fake, "sn", "SN-0", "mac1",
                     "02:00:00:00:00:02") == station.EXIT_OK
    assert batch(station, fake, tmp_path, "host,sn\n127.0.0.1,SN-A\n"
                 "127.0.0.1,SN-B\n", "--mac-block", BLOCK) == station.EXIT_OK
    err = capsys.readouterr().err
    assert "warning" not in err
    assert batch(station, fake, tmp_path, "host,sn,flash\n127.0.0.1,SN-C,no\n"
                 "127.0.0.1,SN-D,no\n", "--mac-block", BLOCK) == \
        station.EXIT_REFUSED
    err = capsys.readouterr().err
    assert (f"warning: the MAC block {BLOCK} has 3 free addresses for 2 "
            "boards: only 1 of them can get two") in err
    assert f"row 3: 127.0.0.1: sn: refused (the MAC block {BLOCK} is " \
           "exhausted: 1 of its 8 addresses left, and a board takes two)" in err
    got = [(a["sn"], a["mac1"], a["mac2"]) for a in records(db)]
    assert got == [("SN-0", "020000000002", ""),
                   ("SN-A", "020000000000", "020000000001"),
                   ("SN-B", "020000000003", "020000000004"),
                   ("SN-C", "020000000005", "020000000006")]
    sent = [t.decode().split(" ", 1)[1] for t in fake.texts()]
    assert sent[-3:] == ["sn SN-C", "mac1 020000000005", "mac2 020000000006"]
    # A board on record gets its own addresses again; nothing is used up.
    assert one_board(station, fake, "--mac-block", BLOCK, "--reprogram",
                     "sn", "SN-A") == station.EXIT_OK
    assert fake.texts()[-2:] == [b"boardtag-station mac1 020000000000",
                                 b"boardtag-station mac2 020000000001"]
    # One address left: no board can have two.
    before = fake.connections
    assert batch(station, fake, tmp_path, "host,sn\n127.0.0.1,SN-E\n",
                 "--mac-block", BLOCK) == station.EXIT_REFUSED
    assert f"refused: the MAC block {BLOCK} is exhausted: 1 of its 8 " \
           "addresses left, and a board takes two" in capsys.readouterr().err
    assert fake.connections == before


@pytest.mark.parametrize("text, first, last", [
    ("02:00:00:00:00:00/24", 0x020000000000, 0x020000ffffff),
    ("0a-bb-cc-00-00-10-0a-bb-cc-00-00-1f", 0x0abbcc000010, 0x0abbcc00001f),
    ("0abbcc000010-0abbcc00001f", 0x0abbcc000010, 0x0abbcc00001f),
    ("00:00:00:00:00:00/40", 1, 0xff),           # never the all-zero address
])
def test_mac_block_forms(text, first, last):
    block = station_records.MacBlock(text)
    assert (block.first, block.last) == (first, last)


@pytest.mark.parametrize("text, problem", [
    ("03:00:00:00:00:00/24", "multicast"),
    ("02:ff:ff:ff:ff:00-04:00:00:00:00:00", "multicast"),
    ("ff:ff:ff:ff:ff:ff-ff:ff:ff:ff:ff:ff", "multicast"),
    ("02:00:00:00:00:01/24", "bits set past /24"),
    ("00:00:00:00:00:00/4", "prefix length"),
    ("02:00:00:00:00:10-02:00:00:00:00:01", "before the first"),
    ("02:00:00:00:00/24", "not a MAC address"),
])
def test_mac_block_refused(station, text, problem, capsys):
    with pytest.raises(SystemExit) as exc:
        station.main(["--mac-block", text, "--host", "127.0.0.1", "sn", "A1"])
    assert exc.value.code == station.EXIT_REFUSED
    assert problem in capsys.readouterr().err


@pytest.mark.parametrize("text, options, problem", [
    ("host,sn\n127.0.0.1,SN1\n127.0.0.1,SN1\n", [],
     "rows.csv:3: serial number SN1 is also in row 2"),
    ("host,sn,mac1,mac2\n127.0.0.1,SN1,020000000001,020000000002\n"
     "127.0.0.1,SN2,020000000003,02:00:00:00:00:01\n", [],
     "rows.csv:3: mac2 020000000001 is also in row 2, as mac1"),
    ("host,sn,mac1,mac2\n127.0.0.1,SN1,0A0000000001,0a0000000001\n", [],
     "rows.csv:2: mac1 and mac2 are the same address"),
    ("host,sn,mac1\n127.0.0.1,SN1,01:00:5e:00:00:01\n", [], "multicast"),
    ("host,sn,mac2\n127.0.0.1,SN1,ff:ff:ff:ff:ff:ff\n", [], "broadcast"),
    ("host,sn,mac2\n127.0.0.1,SN1,000000000000\n", [], "all-zero"),
    ("host,mac1\n127.0.0.1,020000000001\n", [], "give sn too"),
    ("host,sn,mac1\n127.0.0.1,SN1,020000000001\n",
     ["--mac-block", BLOCK], "leave mac1 and mac2 out"),
])
def test_batch_refused_for_its_values(station, fake_board, tmp_path,
                                      monkeypatch, capsys, text, options,
                                      problem):
    fake = fake_board()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rows.csv").write_text(text)
    assert station.main(["--port", str(fake.port), *options, "batch",
                         "rows.csv", "--log", "result.csv"]) == \
        station.EXIT_REFUSED
    assert fake.connections == 0
    assert problem in capsys.readouterr().err


# -- the database: down, refusing, and the password --------------------------

PASSWORD = postgres.STATION_PASSWORD


@pytest.fixture
def station_url(pg):
    """A database of the password-protected role, and its URL."""
    return pg.url(pg.new_database(), user=postgres.STATION_ROLE)


def unreachable(pg, tmp_path):
    empty = tmp_path / "no-server"
    empty.mkdir()
    return f"postgresql://{pg.owner}@/postgres?host={empty}"


@pytest.mark.parametrize("target, env, reason", [
    (unreachable, {}, "No such file or directory"),
    (lambda pg, _: pg.url("no_such_db"), {}, 'database "no_such_db" does not '
     "exist"),
    (lambda pg, _: pg.url("postgres", user=postgres.STATION_ROLE),
     {"PGPASSWORD": PASSWORD[::-1]}, "password authentication failed"),
    (lambda pg, tmp: str(tmp), {}, "unable to open database file"),
])
def test_no_database_no_batch(station, fake_board, tmp_path, capsys,
                              monkeypatch, pg, target, env, reason):
    fake = fake_board()
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert batch(station, fake, tmp_path, "host,sn\n127.0.0.1,SN1\n",
                 "--db", target(pg, tmp_path)) == station.EXIT_RECORDS
    err = capsys.readouterr().err
    assert "boardtag-station: records database" in err or \
        "boardtag-station: cannot open the records database" in err
    assert reason in err and PASSWORD not in err and PASSWORD[::-1] not in err
    assert err.endswith("; no board was contacted\n")
    assert fake.connections == 0
    assert not (tmp_path / "result.csv").exists()


@pytest.mark.parametrize("url", [
    "postgresql://station:{pw}@/records?host=/tmp",
    "postgres://station@/records?host=/tmp&password={pw}",
])
def test_a_password_in_the_url_is_refused(station, fake_board, tmp_path,
                                          capsys, url):
    fake = fake_board()
    status = batch(station, fake, tmp_path, "host,sn\n127.0.0.1,SN1\n",
                   "--db", url.format(pw=PASSWORD))
    out, err = capsys.readouterr()
    assert status == station.EXIT_REFUSED
    assert "carries a password" in err and "PGPASSWORD" in err
    assert PASSWORD not in out + err
    assert fake.connections == 0


@pytest.mark.parametrize("source", ["PGPASSWORD", "PGPASSFILE"])
def test_the_password_never_shows(fake_board, launcher, tmp_path, pg,
                                  station_url, source):
    """The password reaches libpq from the environment or a password file
    and nowhere else: not the command line, the output, the log, the
    records or their export, even when a board fails."""
    fake = fake_board(lambda t: b"error" if b" mac1 " in t else b"ok",
                      delay=0.5)
    argv, env = launcher
    env.pop("PGPASSWORD", None)
    env.pop("BOARDTAG_STATION_DB", None)
    if source == "PGPASSWORD":
        env["PGPASSWORD"] = PASSWORD
    else:
        passfile = tmp_path / "pgpass"
        passfile.write_text(f"*:*:*:{postgres.STATION_ROLE}:{PASSWORD}\n")
        passfile.chmod(0o600)
        env["PGPASSFILE"] = str(passfile)
    rows = tmp_path / "rows.csv"
    rows.write_text("host,sn,mac1\n127.0.0.1,SN-1,020000000001\n"
                    "127.0.0.1,SN-2,020000000002\n")
    log = tmp_path / "result.csv"
    proc = subprocess.Popen([*argv, "--db", station_url, "--port",
                             str(fake.port), "batch", str(rows), "--log",
                             str(log)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not fake.received and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            cmdline = f.read().decode()
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 1, err
    export = subprocess.run([*argv, "--db", station_url, "records"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert export.returncode == 0, export.stderr
    assert export.stdout.count("SN-") == 2
    dump = pg_dump_text(pg, station_url)
    for place in (cmdline, out, err, log.read_text(), export.stdout,
                  export.stderr, dump):
        assert PASSWORD not in place


def pg_dump_text(pg, url):
    """Every row of the station's tables, as text."""
    import psycopg
    url = url.replace(f"{postgres.STATION_ROLE}@", f"{pg.owner}@")
    with psycopg.connect(url) as conn:
        return "\n".join(repr(conn.execute(f"SELECT * FROM {t}").fetchall())
                         for t in ("runs", "boards", "mac_claims", "attempts",
                                   "commands"))


# -- a station killed at any point --------------------------------------------

KILL_ROUNDS = 8
ROWS_PER_ROUND = 5


def drained(fake, quiet=0.3, limit=10.0):
    """Wait until the fake has taken in all a dead station's socket held."""
    deadline = time.monotonic() + limit
    count = -1
    while count != len(fake.received) and time.monotonic() < deadline:
        count = len(fake.received)
        time.sleep(quiet)


class Stuck:
    """A port whose connections never complete: its one-place backlog is
    full, so the kernel drops further SYNs and connect() waits."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(s)
        self.received = []

    def texts(self):
        return []

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


@pytest.mark.parametrize("where", ["replying", "connecting"])
def test_a_killed_station_leaves_exact_records(records, fake_board,
                                               launcher, tmp_path, db, where):
    """Killed at random points of a batch (between claim and send, or
    between send and reply), the station leaves records where every text a
    board got is on record as sent or answered, and nothing on record as
    not sent ("pending") reached the board."""
    rng = random.Random(1734772200)
    argv, env = launcher
    env["BOARDTAG_STATION_DB"] = db
    for n in range(KILL_ROUNDS):
        if where == "replying":
            fake = fake_board(lambda t: time.sleep(rng.uniform(0, 0.04))
                              or b"ok")
        else:
            fake = Stuck()
        rows = tmp_path / f"rows{n}.csv"
        rows.write_text("host,sn\n" + "".join(
            f"127.0.0.1,K{n}-{i}\n" for i in range(ROWS_PER_ROUND)))
        proc = subprocess.Popen([*argv, "--port", str(fake.port),
                                 "--timeout", "30",
                                 "--mac-block", "02:00:00:00:00:00/32",
                                 "batch", str(rows), "--log",
                                 str(tmp_path / f"log{n}.csv")], env=env,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            # Once the first board is claimed, at a random point after.
            deadline = time.monotonic() + 30
            while not claimed(records, db, n) and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(rng.uniform(0, 0.25))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
        if where == "replying":
            drained(fake)
        else:
            fake.close()
        got = [t.decode().split(" ", 1)[1] for t in fake.texts()]
        attempts = [a for a in records(db) if a["sn"].startswith(f"K{n}-")]
        assert attempts
        on_record = [(f"{field} {a[field]}", a[f"{field}_result"])
                     for a in attempts for field in ("sn", "mac1", "mac2")]
        results = [r for _, r in on_record]
        # Answered, then at most one sent without an answer, then never sent.
        answered = results.count("ok")
        unanswered = results.count("sent")
        assert results == (["ok"] * answered + ["sent"] * unanswered
                           + ["pending"] * results.count("pending")), results
        assert unanswered <= 1
        texts = [t for t, _ in on_record]
        # The board got exactly the answered texts, and perhaps the one sent.
        assert got in (texts[:answered], texts[:answered + unanswered]), (
            got, on_record)
        states = [a["state"] for a in attempts]
        assert states in (["ok"] * len(states),
                          ["ok"] * (len(states) - 1) + ["claimed"]), states
        if where == "connecting":
            assert results == ["pending"] * 3 and states == ["claimed"]


def claimed(records, target, n):
    return any(a["sn"].startswith(f"K{n}-") for a in records(target))


def test_a_database_lost_mid_batch_stops_the_batch(station, fake_board, pg,
                                                   tmp_path, capsys,
                                                   monkeypatch):
    """The station's connection ends while a board awaits its reply: the
    answer still reaches the result log, no further board is contacted."""
    dbname = pg.new_database()
    monkeypatch.setenv("BOARDTAG_STATION_DB", pg.url(dbname))

    def answer(text):
        if b" mac1 " in text:
            pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   f"WHERE datname = '{dbname}' AND pid <> pg_backend_pid()")
        return b"ok"

    fake = fake_board(answer)
    assert batch(station, fake, tmp_path,
                 "host,sn,mac1\n127.0.0.1,SN-1,020000000001\n"
                 "127.0.0.1,SN-2,020000000002\n") == station.EXIT_RECORDS
    err = capsys.readouterr().err
    assert "records database" in err and "recording a result" in err
    assert err.endswith("; the batch stops: no further board is contacted\n")
    assert fake.connections == 1
    assert [(r["field"], r["result"]) for r in log_rows(tmp_path)] == [
        ("sn", "ok"), ("mac1", "ok")]


def test_stations_racing_against_fake_boards(fake_board, launcher, db, race):
    """Four station processes, each with its own fake board, on one batch
    file and one MAC block (without root: no simulated board)."""
    argv, env = launcher
    env["BOARDTAG_STATION_DB"] = db
    fakes = [fake_board() for _ in range(4)]
    race(4, 60, ["127.0.0.1"],
         lambda n, args: subprocess.Popen(
             [*argv, "--port", str(fakes[n].port), *args], env=env,
             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True),
         lambda n: [t.decode() for t in fakes[n].texts()])


def test_records_of_one_run(station, fake_board, capsys, db):
    fake = fake_board()
    for sn in ("SN-1", "SN-2"):
        assert one_board(station, fake, "sn", sn) == station.EXIT_OK
    capsys.readouterr()
    assert station.main(["records"]) == station.EXIT_OK
    everything = list(csv.DictReader(capsys.readouterr().out.splitlines()))
    assert [a["sn"] for a in everything] == ["SN-1", "SN-2"]
    assert station.main(["records", "--run", everything[1]["run"]]) == \
        station.EXIT_OK
    only = list(csv.DictReader(capsys.readouterr().out.splitlines()))
    assert only == everything[1:]


def test_mac_block_running_low(station, fake_board, tmp_path, capsys, db):
    fake = fake_board()
    block = "02:00:00:00:00:00-02:00:00:00:00:1d"       # 30 addresses
    rows = "".join(f"127.0.0.1,SN-{i}\n" for i in range(14))
    assert batch(station, fake, tmp_path, "host,sn\n" + rows,
                 "--mac-block", block) == station.EXIT_OK
    assert (f"warning: the MAC block {block} runs low: 2 of 30 addresses "
            "will be free after this batch") in capsys.readouterr().err
