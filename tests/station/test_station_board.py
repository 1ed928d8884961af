"""boardtag-station against the real "boardtag eth" on the simulated board:
the client runs in the station's namespace, the service inside the board,
and the EEPROM image shows what arrived."""

import csv
import os
import signal
import subprocess

import pytest

from support import paths

BOARDTAG = os.path.join(paths.BUILD_DIR, "boardtag", "boardtag")
STATION = ["/usr/bin/python3", "station/boardtag-station"]

pytestmark = pytest.mark.skipif(not os.access(BOARDTAG, os.X_OK),
                                reason=f"boardtag not built: {BOARDTAG}")

START_TIMEOUT = 30.0
RUN_TIMEOUT = 60.0

# Retries connecting from the station until the service listens; the probe's
# connection is one the service simply sees end.
PROBE = """\
import socket, sys, time
deadline = time.monotonic() + float(sys.argv[2])
while True:
    try:
        socket.create_connection((sys.argv[1], 37774), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(1)
        time.sleep(0.05)
"""


class Service:
    """boardtag eth inside one board, its trace in a file."""

    def __init__(self, board, trace_path):
        self.board = board
        self.trace_path = trace_path
        with open(trace_path, "wb") as trace:
            self.proc = board.popen([BOARDTAG, "eth"], stdin=subprocess.DEVNULL,
                                    stdout=trace, stderr=subprocess.STDOUT)
        probe = board.station_run(
            ["/usr/bin/python3", "-c", PROBE, board.board_ip, str(START_TIMEOUT)],
            timeout=START_TIMEOUT + 10)
        assert probe.returncode == 0, f"boardtag eth not listening: {self.trace()}"

    def trace(self):
        with open(self.trace_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


@pytest.fixture
def serve(tmp_path):
    """serve(board) -> a listening Service, ended at teardown."""
    services = []

    def start(board):
        service = Service(board, tmp_path / f"trace{len(services)}.txt")
        services.append(service)
        return service

    yield start
    for service in services:
        service.stop()


def station(board, *words):
    return board.station_run([*STATION, "--host", board.board_ip, *words],
                             capture_output=True, text=True,
                             timeout=RUN_TIMEOUT, cwd=paths.REPO)


def image(board):
    with open(board.eeprom_image, "rb") as f:
        return f.read()


def field(text, size):
    return text + bytes(size - len(text))


def test_programs_the_identity(board, serve):
    service = serve(board)
    done = station(board, "sn", "KXR512B030-21070002",
                   "mac1", "0a:1b:2c:3d:4e:5f", "mac2", "0A-1B-2C-3D-4E-60")
    assert done.returncode == 0, done.stderr
    data = image(board)
    assert data[0:80] == field(b"KXR512B030-21070002", 80)
    assert data[80:104] == field(b"0a1b2c3d4e5f", 24)
    assert data[104:112] == b"\xff" * 8
    assert data[112:136] == field(b"0A1B2C3D4E60", 24)
    assert data[136:] == b"\xff" * 120
    assert "command size is too small" not in service.trace()


@pytest.mark.parametrize("device, serial", [
    ("station8", "A"),                  # 13 bytes: the board's minimum
    ("d" * 31, "S" * 80),               # the longest name and serial number
])
def test_texts_at_the_limits_are_taken(board, serve, device, serial):
    serve(board)
    done = station(board, "--device", device, "sn", serial)
    assert done.returncode == 0, done.stderr
    assert image(board)[0:80] == field(serial.encode(), 80)


def test_refused_value_reaches_nothing(board, serve):
    service = serve(board)
    done = station(board, "sn", "SN-exit-1")
    assert done.returncode == 2
    assert "data received" not in service.trace()
    assert service.proc.poll() is None
    assert image(board) == b"\xff" * 256


@pytest.mark.parametrize("script, status, result", [
    ("exit:0", 0, "ok"),
    ("exit:3", 1, "error"),
])
def test_flash(make_board, serve, tmp_path, script, status, result):
    board = make_board(update_script=script)
    serve(board)
    log = tmp_path / "result.csv"
    done = station(board, "--log", str(log), "flash", "sn", "SN-1")
    assert done.returncode == status, done.stderr
    assert board.update_script_runs() == 1
    rows = list(csv.DictReader(log.open()))
    assert [(r["field"], r["result"]) for r in rows] == [
        ("flash", result), ("sn", "ok" if result == "ok" else "not-sent")]


def test_stop_ends_the_service(board, serve):
    service = serve(board)
    done = station(board, "sn", "SN-2", "stop")
    assert done.returncode == 0, done.stderr
    assert service.proc.wait(timeout=RUN_TIMEOUT) == 0
    assert "Finish network function." in service.trace()
    assert image(board)[0:80] == field(b"SN-2", 80)


def test_batch(board, serve, tmp_path):
    serve(board)
    rows = tmp_path / "boards.csv"
    rows.write_text(f"host,sn,mac1,mac2\n"
                    f"{board.board_ip},SN-FIRST,aabbccddeeff,\n"
                    f"{board.board_ip},SN-SECOND,,12:22:33:44:55:66\n")
    log = tmp_path / "result.csv"
    done = board.station_run([*STATION, "batch", str(rows), "--log", str(log)],
                             capture_output=True, text=True,
                             timeout=RUN_TIMEOUT, cwd=paths.REPO)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "boardtag-station: 2 boards, 2 ok, 0 failed"
    logged = [(r["field"], r["value"], r["result"])
              for r in csv.DictReader(log.open())]
    assert logged == [("sn", "SN-FIRST", "ok"), ("mac1", "aabbccddeeff", "ok"),
                      ("sn", "SN-SECOND", "ok"), ("mac2", "122233445566", "ok")]
    data = image(board)
    assert data[0:80] == field(b"SN-SECOND", 80)
    assert data[80:104] == field(b"aabbccddeeff", 24)
    assert data[112:136] == field(b"122233445566", 24)


RACE_STATIONS = 3
RACE_ROWS = 45
RACE_BLOCK = "02:00:00:00:00:00/40"


def received_texts(service):
    """The command texts the board's service took, from its trace."""
    return [line[len("cmd: "):] for line in service.trace().splitlines()
            if line.startswith("cmd: ") and " " in line[len("cmd: "):]]


def test_stations_racing_on_one_batch_and_block(make_board, serve, tmp_path,
                                                db, records):
    """Several stations, each with its own board, work through one batch
    file with one MAC block at once: every serial number and address goes
    to exactly one board, and every claim on record is a board's answered
    value."""
    boards = [make_board(i2c=False) for _ in range(RACE_STATIONS)]
    services = [serve(b) for b in boards]
    rows = tmp_path / "line.csv"
    rows.write_text("host,sn\n" + "".join(
        f"{boards[0].board_ip},RACE-{i:04d}\n" for i in range(RACE_ROWS)))
    procs = [b.station_popen([*STATION, "--station", f"st-{n}",
                              "--mac-block", RACE_BLOCK, "batch", str(rows),
                              "--log", str(tmp_path / f"log{n}.csv")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=paths.REPO)
             for n, b in enumerate(boards)]
    for proc in procs:
        _, err = proc.communicate(timeout=RUN_TIMEOUT * 3)
        # 2: rows another station had claimed first were refused.
        assert proc.returncode in (0, 2), err
        assert "failed" in err.splitlines()[-1]
    attempts = records(db)
    # Each row programmed once, by one station, with two fresh addresses.
    assert sorted(a["sn"] for a in attempts) == [
        f"RACE-{i:04d}" for i in range(RACE_ROWS)]
    assert {a["state"] for a in attempts} == {"ok"}
    macs = [a[f] for a in attempts for f in ("mac1", "mac2")]
    assert len(set(macs)) == len(macs) == 2 * RACE_ROWS
    # What the boards got is what the records say each station gave.
    given = []
    for n, (board, service) in enumerate(zip(boards, services)):
        mine = [a for a in attempts if a["station"] == f"st-{n}"]
        expected = [f"boardtag-station {f} {a[f]}" for a in mine
                    for f in ("sn", "mac1", "mac2")]
        assert received_texts(service) == expected
        given += expected
        if mine:
            last = mine[-1]
            assert image(board)[0:80] == field(last["sn"].encode(), 80)
            assert image(board)[80:104] == field(last["mac1"].encode(), 24)
    assert len(set(given)) == len(given) == 3 * RACE_ROWS
    print(f"race: {RACE_STATIONS} stations, {RACE_ROWS} boards, "
          f"{len(macs)} MAC addresses, per station "
          f"{[sum(a['station'] == f'st-{n}' for a in attempts) for n in range(RACE_STATIONS)]}, "
          f"duplicates {len(given) - len(set(given))}")
