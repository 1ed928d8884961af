"""boardtag-station against a fake board service on 127.0.0.1: one command
per receive, waiting for each reply, time-outs, exit statuses, batch files
and the result log."""

import csv
import io
import signal
import socket
import subprocess
import time

import pytest

# Station-side: no board and no root.
pytestmark = pytest.mark.host


def run(station, fake, *words, timeout="2"):
    return station.main(["--host", "127.0.0.1", "--port", str(fake.port),
                         "--timeout", timeout, *words])


def test_one_command_per_receive_each_after_its_reply(fake_board, launcher):
    # The fake holds every reply back and watches for a text arriving early.
    fake = fake_board(delay=0.3)
    argv, env = launcher
    proc = subprocess.run(
        [*argv, "--host", "127.0.0.1",
         "--port", str(fake.port), "sn", "KXR512B030-21070002",
         "mac1", "aa:bb:cc:dd:ee:ff", "mac2", "A0B1C2D3E4F5", "flash"],
        capture_output=True, text=True, timeout=30, env=env)
    assert proc.returncode == 0, proc.stderr
    assert fake.received == [
        (1, b"boardtag-station sn KXR512B030-21070002"),
        (1, b"boardtag-station mac1 aabbccddeeff"),
        (1, b"boardtag-station mac2 A0B1C2D3E4F5"),
        (1, b"boardtag-station flash android"),
    ]
    assert fake.early == []
    assert proc.stdout.splitlines() == [
        "127.0.0.1 sn KXR512B030-21070002: ok",
        "127.0.0.1 mac1 aabbccddeeff: ok",
        "127.0.0.1 mac2 A0B1C2D3E4F5: ok",
        "127.0.0.1 flash android: ok",
    ]


def answer_error_to(word):
    return lambda text: b"error" if text.split(b" ")[1] == word else b"ok"


def test_error_reply_stops_the_board(station, fake_board, tmp_path, capsys):
    fake = fake_board(answer_error_to(b"mac1"))
    log = tmp_path / "log.csv"
    status = run(station, fake, "--log", str(log),
                 "sn", "SN1", "mac1", "001122334455", "mac2", "001122334456")
    assert status == station.EXIT_ERROR_REPLY
    assert [t.split(b" ")[1] for t in fake.texts()] == [b"sn", b"mac1"]
    rows = list(csv.DictReader(log.open()))
    assert [(r["field"], r["result"]) for r in rows] == [
        ("sn", "ok"), ("mac1", "error"), ("mac2", "not-sent")]
    assert "mac1 001122334455: error" in capsys.readouterr().err


@pytest.mark.parametrize("answer, result, detail", [
    (lambda t: None, "timeout", "no reply within 0.5 s"),
    (lambda t: b"er", "timeout", "(got b'er')"),
    (lambda t: "close", "closed", "without replying"),
    (lambda t: b"ok\n", "bad-reply", "b'ok\\n'"),
    (lambda t: b"OK", "bad-reply", "b'OK'"),
    (lambda t: b"okok", "bad-reply", "b'okok'"),
])
def test_no_usable_reply(station, fake_board, tmp_path, answer, result, detail):
    fake = fake_board(answer)
    log = tmp_path / "log.csv"
    start = time.monotonic()
    status = run(station, fake, "--log", str(log), "sn", "SN1",
                 "mac1", "001122334455", timeout="0.5")
    assert time.monotonic() - start < 5
    assert status == station.EXIT_NO_REPLY
    # Nothing more goes onto a connection whose state is unknown.
    assert fake.texts() == [b"boardtag-station sn SN1"]
    rows = list(csv.DictReader(log.open()))
    assert [r["result"] for r in rows] == [result, "not-sent"]
    assert detail in rows[0]["detail"]


def test_reply_in_pieces(station, fake_board):
    fake = fake_board(lambda t: [b"e", b"rr", b"or"])
    assert run(station, fake, "sn", "SN1") == station.EXIT_ERROR_REPLY


def test_connection_refused(station, fake_board, capsys):
    fake = fake_board()
    fake.close()            # nothing listens on its port any more
    assert run(station, fake, "--connect-wait", "0",
               "sn", "SN1") == station.EXIT_NO_REPLY
    assert "connect-failed (cannot connect" in capsys.readouterr().err


def test_flash_waits_longer_than_other_commands(station, fake_board):
    def slow_flash(text):
        if text.endswith(b"flash android"):
            time.sleep(1.0)
        return b"ok"

    fake = fake_board(slow_flash)
    assert run(station, fake, "--flash-timeout", "10", "sn", "SN1", "flash",
               timeout="0.3") == station.EXIT_OK
    assert run(station, fake, "--flash-timeout", "0.3", "flash",
               timeout="10") == station.EXIT_NO_REPLY


def test_stop_ends_the_service(station, fake_board, capsys):
    fake = fake_board()
    assert run(station, fake, "sn", "SN1", "stop") == station.EXIT_OK
    assert fake.texts() == [b"boardtag-station sn SN1", b"exit"]
    assert fake.ended.is_set()
    assert "stop exit: ok (the service ended)" in capsys.readouterr().out


@pytest.mark.parametrize("answer, result", [
    (lambda t: b"ok", "bad-reply"),
    (lambda t: None, "timeout"),
])
def test_stop_without_the_service_ending(station, fake_board, tmp_path,
                                         answer, result):
    fake = fake_board(answer)
    fake.honour_exit = False
    log = tmp_path / "log.csv"
    status = run(station, fake, "--log", str(log), "stop", timeout="0.5")
    assert status == station.EXIT_NO_REPLY
    assert [r["result"] for r in csv.DictReader(log.open())] == [result]


@pytest.mark.parametrize("words", [
    [],
    ["sn"],
    ["sn", "A", "sn", "B"],
    ["stop", "sn", "A"],
    ["reboot"],
    ["sn", "has space"],
    ["sn", "SN1", "mac1", "aa:bb:cc:dd:ee"],      # the valid sn is not sent
    ["sn", "SN-exit-1"],
    ["--device", "short", "sn", "SN1"],
    ["--timeout", "0", "sn", "SN1"],
    ["--port", "70000", "sn", "SN1"],
    ["batch", "rows.csv", "--log", "x.csv"],      # with --host
    ["--run", "R1", "sn", "SN1"],
    ["records", "R1"],
])
def test_refused_before_connecting(station, fake_board, words, capsys):
    fake = fake_board()
    try:
        status = run(station, fake, *words)
    except SystemExit as exc:                    # argparse's usage errors
        status = exc.code
    assert status == station.EXIT_REFUSED
    assert fake.connections == 0
    assert capsys.readouterr().err


BATCH = """\
host,sn,mac1,mac2,flash
127.0.0.1,SN-0001,aa:bb:cc:00:00:01,aabbcc000002,no
127.0.0.1 , SN-0002 ,AA-BB-CC-00-00-03,,yes

127.0.0.1,SN-0003,aabbcc000005,aabbcc000006,
127.0.0.2,SN-0004,aabbcc000007,,
"""


def test_batch_to_log(station, fake_board, tmp_path, capsys, records_db):
    # Board 3 answers "error" to mac2; 127.0.0.2 has no service listening.
    fake = fake_board(lambda t: b"error" if t.endswith(b"000006") else b"ok")
    rows = tmp_path / "boards.csv"
    rows.write_text(BATCH)
    log = tmp_path / "result.csv"
    argv = ["--port", str(fake.port), "--timeout", "2", "--connect-wait", "0",
            "batch", str(rows), "--log", str(log)]
    assert station.main(argv) == station.EXIT_NO_REPLY
    assert fake.texts() == [
        b"boardtag-station sn SN-0001",
        b"boardtag-station mac1 aabbcc000001",
        b"boardtag-station mac2 aabbcc000002",
        b"boardtag-station sn SN-0002",
        b"boardtag-station mac1 AABBCC000003",
        b"boardtag-station flash android",
        b"boardtag-station sn SN-0003",
        b"boardtag-station mac1 aabbcc000005",
        b"boardtag-station mac2 aabbcc000006",
    ]
    assert [n for n, _ in fake.received] == [1, 1, 1, 2, 2, 2, 3, 3, 3]
    with log.open(newline="") as f:
        logged = list(csv.reader(f))
    assert logged[0] == list(station.LOG_COLUMNS)
    assert [r[3:7] for r in logged[1:]] == [
        ["127.0.0.1", "sn", "SN-0001", "ok"],
        ["127.0.0.1", "mac1", "aabbcc000001", "ok"],
        ["127.0.0.1", "mac2", "aabbcc000002", "ok"],
        ["127.0.0.1", "sn", "SN-0002", "ok"],
        ["127.0.0.1", "mac1", "AABBCC000003", "ok"],
        ["127.0.0.1", "flash", "android", "ok"],
        ["127.0.0.1", "sn", "SN-0003", "ok"],
        ["127.0.0.1", "mac1", "aabbcc000005", "ok"],
        ["127.0.0.1", "mac2", "aabbcc000006", "error"],
        ["127.0.0.2", "sn", "SN-0004", "connect-failed"],
        ["127.0.0.2", "mac1", "aabbcc000007", "not-sent"],
    ]
    assert all(r[0].endswith("+00:00") for r in logged[1:])
    assert [r[2] for r in logged[1:]] == list("22233355566")
    run = logged[1][1]
    assert {r[1] for r in logged[1:]} == {run}
    err = capsys.readouterr().err.splitlines()
    assert err == [
        f"boardtag-station: run {run} on station {socket.gethostname()}, "
        f"records in {records_db}",
        "boardtag-station: [1/4] row 2: 127.0.0.1: ok",
        "boardtag-station: [2/4] row 3: 127.0.0.1: ok",
        "boardtag-station: [3/4] row 5: 127.0.0.1: mac2: error (the board "
        "answered \"error\")",
        f"boardtag-station: [4/4] row 6: 127.0.0.2: sn: connect-failed (cannot "
        f"connect to 127.0.0.2:{fake.port}: Connection refused)",
        "boardtag-station: 4 boards, 2 ok, 2 failed",
    ]
    # A second run appends to the log under the same single header.
    rows.write_text("host,sn\n127.0.0.1,SN-0005\n")
    assert station.main(argv) == station.EXIT_OK
    with log.open(newline="") as f:
        logged = list(csv.reader(f))
    assert [r[6] for r in logged].count("result") == 1
    assert logged[-1][3:7] == ["127.0.0.1", "sn", "SN-0005", "ok"]
    assert logged[-1][1] != run


@pytest.mark.parametrize("text, problem", [
    ("host,sn\n127.0.0.1,SN1\n127.0.0.1,SN 2\n", "rows.csv:3: serial number"),
    ("host,sn,mac1\n127.0.0.1,SN1,aabbccddeeff\n127.0.0.1,SN2,aabbccddeef\n",
     "rows.csv:3: MAC address"),
    ("host,sn\n127.0.0.1,SN1\n127.0.0.1,SNexit\n", "rows.csv:3: command text"),
    ("host,sn\n127.0.0.1,SN1,extra\n", "rows.csv:2: 3 cells for 2 columns"),
    ("host,sn,flash\n127.0.0.1,SN1,maybe\n", "rows.csv:2: flash 'maybe'"),
    ("host,sn\n127.0.0.1,\n", "rows.csv:2: nothing to set"),
    ("host,serial\n127.0.0.1,SN1\n", "rows.csv:1: columns must be"),
    ("sn,mac1\nSN1,aabbccddeeff\n", "rows.csv:1: needs a host column"),
    ("host,sn\n", "rows.csv: no boards"),
    ("", "rows.csv: empty file"),
])
def test_batch_refused_before_any_board(station, fake_board, tmp_path,
                                        monkeypatch, capsys, text, problem):
    fake = fake_board()
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rows.csv").write_text(text)
    status = station.main(["--port", str(fake.port), "batch", "rows.csv",
                           "--log", "result.csv"])
    assert status == station.EXIT_REFUSED
    assert fake.connections == 0
    assert f"refused: {problem}" in capsys.readouterr().err


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_on_a_terminal(station):
    out = Terminal()
    progress = station.Progress(2, out)
    ok = [station.Outcome("t", "10.0.0.1", "sn", "A", "ok", "")]
    bad = [station.Outcome("t", "10.0.0.2", "sn", "B", "timeout", "slow")]
    progress.start("10.0.0.1")
    progress.board_done("10.0.0.1", ok)
    progress.start("10.0.0.2")
    progress.board_done("10.0.0.2", bad)
    progress.finish()
    shown = out.getvalue()
    bar = station.Progress.WIDTH
    assert f"\r\x1b[K[{'-' * bar}] 0/2 failed 0 10.0.0.1" in shown
    assert f"[{'#' * (bar // 2)}{'-' * (bar - bar // 2)}] 1/2 failed 0" in shown
    assert "\r\x1b[Kboardtag-station: 10.0.0.2: sn: timeout (slow)\n" in shown
    assert f"[{'#' * bar}] 2/2 failed 1" in shown
    assert shown.endswith("\nboardtag-station: 2 boards, 1 ok, 1 failed\n")


def test_interrupt_leaves_a_log_of_what_was_answered(fake_board, launcher,
                                                     tmp_path):
    fake = fake_board(lambda t: None if b" mac1 " in t else b"ok")
    log = tmp_path / "log.csv"
    argv, env = launcher
    proc = subprocess.Popen(
        [*argv, "--host", "127.0.0.1", "--port", str(fake.port),
         "--timeout", "30", "--log", str(log), "sn", "SN1",
         "mac1", "001122334455"],
        stderr=subprocess.PIPE, text=True, env=env,
        # Ctrl-C at a station reaches a tool started in the foreground; a
        # suite run started in the background hands SIGINT down ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 10
        while len(fake.received) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(fake.received) == 2
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert "interrupted" in err
    rows = list(csv.DictReader(log.open()))
    assert [(r["field"], r["result"]) for r in rows] == [("sn", "ok")]


@pytest.mark.parametrize("answer, result, detail", [
    (lambda t: None, "timeout",
     "no reply within the flash time-out (0.5 s); the update may still be running"),
    (lambda t: b"error", "error",
     'the board answered "error": the update script failed or could not be started'),
    (lambda t: "close", "closed",
     "connection lost during the update: the board closed the connection without replying"),
])
def test_a_failed_flash_says_why(station, fake_board, tmp_path, answer, result,
                                 detail):
    fake = fake_board(lambda t: answer(t) if t.endswith(b"flash android") else b"ok")
    log = tmp_path / "log.csv"
    run(station, fake, "--log", str(log), "--flash-timeout", "0.5",
        "sn", "SN1", "flash")
    rows = list(csv.DictReader(log.open()))
    assert [(r["field"], r["result"], r["detail"]) for r in rows] == [
        ("sn", "ok", ""), ("flash", result, detail)]
