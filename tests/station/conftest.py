"""Fixtures for boardtag-station: the module itself and a fake board service.

The fake listens on 127.0.0.1, records what every single receive returns,
and answers like "boardtag eth": with "ok"/"error" and no line end, and by
closing without a reply when a text contains "exit". A test can make it slow
to answer (and it then notes any text that arrived before its answer), make
it answer in pieces, or not at all.
"""

import csv
import io
import os
import select
import socket
import threading
import time
from pathlib import Path

import boardtag_station  # station/, on pytest.ini's pythonpath
import pytest
from boardtag_station import records as station_records

from support import postgres
from support.prerequisites import lacking

from support import paths

LAUNCHER = Path(paths.REPO) / "station" / "boardtag-station"


def always_ok(text):
    return b"ok"


class FakeBoard:
    """One thread serving one client after another, as the board does.

    `answer(text)` returns the reply bytes, a list of byte pieces sent with a
    short pause between them, None for no reply at all, or "close" to drop
    the connection without a reply.
    """

    RECV_TIMEOUT = 10.0

    def __init__(self, answer=always_ok, delay=0.0, port=0, host="127.0.0.1"):
        self.answer = answer
        self.delay = delay
        self.received = []          # (connection number, bytes of one recv)
        self.times = []             # (connection number, monotonic time)
        self.early = []             # texts that came while a reply was due
        self.connections = 0
        self.honour_exit = True
        self.ended = threading.Event()   # set when "exit" arrived
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def texts(self):
        return [data for _, data in self.received]

    def _serve(self):
        while not self._stop.is_set() and not self.ended.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.05)
            if not ready:
                continue
            conn, _ = self._listener.accept()
            self.connections += 1
            with conn:
                self._serve_client(conn, self.connections)

    def _serve_client(self, conn, number):
        conn.settimeout(self.RECV_TIMEOUT)
        while not self._stop.is_set():
            try:
                data = conn.recv(1024)
            except OSError:
                return
            if not data:
                return
            self.received.append((number, data))
            self.times.append((number, time.monotonic()))
            if b"exit" in data and self.honour_exit:
                self.ended.set()
                return
            reply = self.answer(data)
            if self.delay:
                # A client that does not wait would send its next text now.
                ready, _, _ = select.select([conn], [], [], self.delay)
                if ready:
                    self.early.append(conn.recv(1024, socket.MSG_PEEK))
            if reply is None:
                continue
            if reply == "close":
                return
            pieces = reply if isinstance(reply, list) else [reply]
            try:
                for i, piece in enumerate(pieces):
                    if i:
                        time.sleep(0.05)
                    conn.sendall(piece)
            except OSError:
                return

    def close(self):
        self._stop.set()
        self._thread.join(timeout=15)
        self._listener.close()


@pytest.fixture
def fake_board():
    """A factory of fake boards; all are closed at the end of the test."""
    boards = []

    def make(answer=always_ok, delay=0.0, port=0, host="127.0.0.1"):
        board = FakeBoard(answer, delay, port, host)
        boards.append(board)
        return board

    yield make
    for board in boards:
        board.close()


@pytest.fixture(autouse=True)
def records_db(tmp_path, monkeypatch):
    """Each test its own records file, for the station run in-process and
    for every station process it starts."""
    path = tmp_path / "records.db"
    monkeypatch.setenv("BOARDTAG_STATION_DB", str(path))
    return path


@pytest.fixture(scope="session")
def pg():
    """A PostgreSQL server of this test process, up for the whole session."""
    reason = postgres.why_not()
    if reason:
        lacking(reason)
    cluster = postgres.Cluster()
    yield cluster
    cluster.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request, tmp_path, monkeypatch):
    """The records database of one test, in each kind of store: a fresh
    SQLite file or a fresh PostgreSQL database. Every station the test runs
    uses it (through $BOARDTAG_STATION_DB)."""
    if request.param == "sqlite":
        target = str(tmp_path / "shared.db")
    else:
        cluster = request.getfixturevalue("pg")
        target = cluster.url(cluster.new_database())
    monkeypatch.setenv("BOARDTAG_STATION_DB", target)
    return target


@pytest.fixture
def station():
    return boardtag_station


def export_records(target):
    """Every attempt on record in a database, as the export's CSV rows."""
    store = station_records.open_store(target)
    try:
        out = io.StringIO()
        store.export(out)
    finally:
        store.close()
    return list(csv.DictReader(io.StringIO(out.getvalue())))


@pytest.fixture
def records():
    return export_records


@pytest.fixture
def launcher():
    """The launcher's argv prefix and an environment that adds no paths."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return ["/usr/bin/python3", str(LAUNCHER)], env


RACE_BLOCK = "02:00:00:00:00:00/40"
RACE_TIMEOUT = 180      # seconds for a whole race, on a loaded machine


@pytest.fixture
def race(tmp_path, db, records):
    """race(stations, rows, hosts, popen, received) runs `stations` station
    processes at once on one batch file of `rows` serial numbers (for the
    hosts in turn) and one MAC block, and checks that every serial number
    and address went to exactly one board and that the boards got what the
    records say the stations gave. popen(n, args) starts station n with the
    batch arguments; received(n) lists the texts station n's board took,
    or, with each_station=False, received(None) all the texts every board
    took. Returns the attempts on record."""
    def run(stations, rows, hosts, popen, received, each_station=True):
        batch = tmp_path / "line.csv"
        batch.write_text("host,sn\n" + "".join(
            f"{hosts[i % len(hosts)]},RACE-{i:04d}\n" for i in range(rows)))
        procs = [popen(n, ["--station", f"st-{n}", "--mac-block", RACE_BLOCK,
                           "batch", str(batch),
                           "--log", str(tmp_path / f"log{n}.csv")])
                 for n in range(stations)]
        errs = [proc.communicate(timeout=RACE_TIMEOUT)[1] for proc in procs]
        # Rows another station took are no failure of this one. What one
        # station shows of a row may come of what another did to it, so a
        # failure shows what every station said.
        said = "\n".join(f"st-{n} (exit {proc.returncode}):\n{err}"
                         for n, (proc, err) in enumerate(zip(procs, errs)))
        assert [proc.returncode for proc in procs] == [0] * stations, said
        attempts = records(db)
        # Each row programmed once, by one station, with two fresh addresses.
        assert sorted(a["sn"] for a in attempts) == [
            f"RACE-{i:04d}" for i in range(rows)]
        assert {a["state"] for a in attempts} == {"ok"}
        macs = [a[f] for a in attempts for f in ("mac1", "mac2")]
        assert len(set(macs)) == len(macs) == 2 * rows
        # What the boards got is what the records say the stations gave.
        given = []
        for n in range(stations):
            expected = [f"boardtag-station {f} {a[f]}" for a in attempts
                        if a["station"] == f"st-{n}"
                        for f in ("sn", "mac1", "mac2")]
            if each_station:
                assert received(n) == expected
            given += expected
        if not each_station:
            assert sorted(received(None)) == sorted(given)
        assert len(set(given)) == len(given) == 3 * rows
        share = [sum(a["station"] == f"st-{n}" for a in attempts)
                 for n in range(stations)]
        # Every row a station did not program, it saw taken by another.
        for n, err in enumerate(errs):
            taken = [line for line in err.splitlines()
                     if ": taken by station st-" in line]
            assert len(taken) == rows - share[n], err
            assert not any(f"taken by station st-{n}" in line
                           for line in taken), err
        print(f"race: {stations} stations, {rows} boards, {len(macs)} MAC "
              f"addresses, boards per station {share}, duplicates "
              f"{len(given) - len(set(given))}")
        return attempts
    return run
