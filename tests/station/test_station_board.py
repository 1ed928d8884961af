"""boardtag-station against the real "boardtag eth" on a board (simulated, and a real kernel's):
the client runs in the station's namespace, the service inside the board,
and the EEPROM image shows what arrived."""

import csv
import os
import signal
import subprocess

import boardsim
import pytest

from support import paths
from support.builds import missing
from support.prerequisites import lacking

BOARDTAG = os.path.join(paths.BUILD_DIR, "boardtag", "boardtag")
STATION = ["/usr/bin/python3", "station/boardtag-station"]


@pytest.fixture(autouse=True)
def built():
    if not os.access(BOARDTAG, os.X_OK):
        missing("BUILD_DIR", f"boardtag not built: {BOARDTAG}")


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
    return board.eeprom.read(0, 256)


def field(text, size):
    return text + bytes(size - len(text))


@pytest.mark.kernel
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


@pytest.mark.kernel
@pytest.mark.parametrize("device, serial", [
    ("station8", "A"),                  # 13 bytes: the board's minimum
    ("d" * 31, "S" * 80),               # the longest name and serial number
])
def test_texts_at_the_limits_are_taken(board, serve, device, serial):
    serve(board)
    done = station(board, "--device", device, "sn", serial)
    assert done.returncode == 0, done.stderr
    assert image(board)[0:80] == field(serial.encode(), 80)


@pytest.mark.kernel
def test_refused_value_reaches_nothing(board, serve):
    service = serve(board)
    done = station(board, "sn", "SN-exit-1")
    assert done.returncode == 2
    assert "data received" not in service.trace()
    assert service.proc.poll() is None
    assert image(board) == b"\xff" * 256


@pytest.mark.kernel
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


@pytest.mark.kernel
def test_stop_ends_the_service(board, serve):
    service = serve(board)
    done = station(board, "sn", "SN-2", "stop")
    assert done.returncode == 0, done.stderr
    assert service.proc.wait(timeout=RUN_TIMEOUT) == 0
    assert "Finish network function." in service.trace()
    assert image(board)[0:80] == field(b"SN-2", 80)


@pytest.mark.kernel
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


def received_texts(service):
    """The command texts the board's service took, from its trace."""
    return [line[len("cmd: "):] for line in service.trace().splitlines()
            if line.startswith("cmd: ") and " " in line[len("cmd: "):]]


@pytest.mark.kernel
def test_stations_racing_on_one_batch_and_block(make_board, serve, race):
    """Three stations, each with its own simulated board, work through one
    batch file with one MAC block at once."""
    boards = [make_board(i2c=False) for _ in range(3)]
    services = [serve(b) for b in boards]
    attempts = race(
        3, 45, [boards[0].board_ip],
        lambda n, args: boards[n].station_popen(
            [*STATION, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, cwd=paths.REPO),
        lambda n: received_texts(services[n]))
    for n, board in enumerate(boards):
        mine = [a for a in attempts if a["station"] == f"st-{n}"]
        if mine:
            assert image(board)[0:80] == field(mine[-1]["sn"].encode(), 80)
            assert image(board)[80:104] == field(mine[-1]["mac1"].encode(), 24)


@pytest.fixture
def line(tmp_path):
    """line(count) -> a Line of boards on one station, each serving
    "boardtag eth" with its trace in a file; closed after the test."""
    if not hasattr(boardsim, "Line"):
        lacking("this boardsim has no Line of boards on one station")
    made = []

    def make(count):
        made.append(boardsim.Line(count, build_dir=paths.BUILD_DIR, i2c=False))
        made[-1].services = [Service(b, tmp_path / f"line-trace{i}.txt")
                             for i, b in enumerate(made[-1].boards)]
        return made[-1]

    yield make
    for each in made:
        for service in getattr(each, "services", []):
            service.stop()
        each.close()


def test_stations_racing_on_a_line(line, race):
    """Three stations on the one station of a line of three boards work
    through one batch file whose rows name the boards in turn, so that two
    stations may program one board one after the other."""
    boards = line(3)
    race(3, 45, boards.board_ips,
         lambda n, args: boards.station_popen(
             [*STATION, *args], stdout=subprocess.PIPE,
             stderr=subprocess.PIPE, text=True, cwd=paths.REPO),
         lambda _: [t for s in boards.services for t in received_texts(s)],
         each_station=False)


def test_a_line_of_late_boards_programmed_at_once(tmp_path):
    """The station starts before any board serves; it waits for each, four
    at once, and every board gets the values the records give it."""
    if not hasattr(boardsim, "Line"):
        pytest.skip("this boardsim has no Line of boards on one station")
    boards = boardsim.Line(4, build_dir=paths.BUILD_DIR, i2c=False)
    services = []
    try:
        rows = tmp_path / "line.csv"
        rows.write_text("host,sn\n" + "".join(
            f"{ip},LATE-{i}\n" for i, ip in enumerate(boards.board_ips)))
        log = tmp_path / "result.csv"
        proc = boards.station_popen(
            [*STATION, "--jobs", "4", "--connect-wait", "60", "--mac-block",
             "02:00:00:00:00:00/40", "--db", str(tmp_path / "r.db"), "batch",
             str(rows), "--log", str(log)],
            stderr=subprocess.PIPE, text=True, cwd=paths.REPO)
        for i, board in enumerate(boards.boards):
            services.append(Service(board, tmp_path / f"late{i}.txt"))
        _, err = proc.communicate(timeout=RUN_TIMEOUT)
        assert proc.returncode == 0, err
        assert "waiting for its service to listen" in err
        assert err.splitlines()[-1] == "boardtag-station: 4 boards, 4 ok, 0 failed"
        logged = {}
        for r in csv.DictReader(log.open()):
            logged.setdefault(r["host"], {})[r["field"]] = r["value"]
        for ip, board in zip(boards.board_ips, boards.boards):
            data = image(board)
            assert data[0:80] == field(logged[ip]["sn"].encode(), 80)
            assert data[80:104] == field(logged[ip]["mac1"].encode(), 24)
            assert data[112:136] == field(logged[ip]["mac2"].encode(), 24)
    finally:
        for service in services:
            service.stop()
        boards.close()
