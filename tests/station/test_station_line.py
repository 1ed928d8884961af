"""boardtag-station on a line: several boards at once, Ctrl-C with boards in
flight, boards whose service comes up late, claims released when nothing
was sent, and batches resumed or shared by several stations."""

import csv
import signal
import socket
import subprocess
import threading
import time

import pytest

from boardtag_station import records as station_records

# Station-side, against fake boards: no board and no root.
pytestmark = pytest.mark.host

BLOCK = "02:00:00:00:00:00-02:00:00:00:00:ff"


def write_batch(tmp_path, fakes, rows, name="line.csv"):
    """A batch of `rows` serial numbers over the fake boards in turn; every
    fake listens on 127.0.0.1 at a port of its own, so each row names its
    board by a host alias of the loopback net and the port goes with it."""
    path = tmp_path / name
    path.write_text("host,sn\n" + "".join(
        f"{fakes[i % len(fakes)]},LINE-{i:03d}\n" for i in range(rows)))
    return path


def loopback_hosts(count):
    return [f"127.0.0.{i + 1}" for i in range(count)]


def fakes_on_one_port(fake_board, count, **kw):
    """`count` fake boards on 127.0.0.1 ... 127.0.0.N, one port for all, as
    boards of a line are: one station port, one address each."""
    port = free_port()
    return [fake_board(port=port, host=host, **kw)
            for host in loopback_hosts(count)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_flight_at_most(fakes):
    """The most connections that were between their first and last text at
    one time."""
    spans = {}
    for f in fakes:
        for number, at in f.times:
            first, _ = spans.get((f, number), (at, at))
            spans[(f, number)] = (first, at)
    spans = spans.values()
    edges = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans],
                   key=lambda e: (e[0], e[1]))
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def free_in_block(db):
    store = station_records.open_store(db)
    try:
        return store.free_count(station_records.MacBlock(BLOCK))
    finally:
        store.close()


def start_station(launcher, fakes, *args):
    argv, env = launcher
    return subprocess.Popen(
        [*argv, "--port", str(fakes[0].port), *args], stderr=subprocess.PIPE,
        text=True, env=env,
        # Ctrl-C at a station reaches a tool started in the foreground; a
        # suite run started in the background hands SIGINT down ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_texts(fakes, boards):
    """Until `boards` of the fakes have had a text (or a generous while)."""
    deadline = time.monotonic() + 20
    while (sum(bool(f.received) for f in fakes) < boards
           and time.monotonic() < deadline):
        time.sleep(0.02)
    assert sum(bool(f.received) for f in fakes) == boards


def log_rows(path):
    return list(csv.DictReader(path.open()))


@pytest.mark.parametrize("jobs, boards", [(1, 3), (3, 6), (6, 6)])
def test_jobs_program_boards_at_once(station, fake_board, tmp_path, capsys,
                                     records, db, jobs, boards):
    # Boards answer at different speeds, so they end in another order than
    # they started.
    fakes = [fake_board(port=port, host=host, delay=0.05 * (i % 3 + 1))
             for port in [free_port()]
             for i, host in enumerate(loopback_hosts(boards))]
    rows = 2 * boards
    batch = write_batch(tmp_path, loopback_hosts(boards), rows)
    log = tmp_path / "log.csv"
    status = station.main(["--port", str(fakes[0].port), "--jobs", str(jobs),
                           "--mac-block", BLOCK, "batch", str(batch),
                           "--log", str(log)])
    assert status == station.EXIT_OK
    assert 1 <= in_flight_at_most(fakes) <= jobs
    if jobs > 1:
        assert in_flight_at_most(fakes) > 1
    # Every row once in the log, its three commands in order; the records
    # agree with the log and with what each board got.
    logged = log_rows(log)
    by_row = {}
    for r in logged:
        by_row.setdefault(int(r["row"]), []).append(r)
    assert sorted(by_row) == list(range(2, rows + 2))
    attempts = {int(a["row"]): a for a in records(db)}
    assert sorted(attempts) == sorted(by_row)
    for row, cmds in by_row.items():
        a = attempts[row]
        assert a["state"] == "ok"
        assert [(c["field"], c["value"], c["result"]) for c in cmds] == [
            ("sn", a["sn"], "ok"), ("mac1", a["mac1"], "ok"),
            ("mac2", a["mac2"], "ok")]
        fake = fakes[(row - 2) % boards]
        assert f"boardtag-station mac1 {a['mac1']}".encode() in fake.texts()
    macs = [a[f] for a in attempts.values() for f in ("mac1", "mac2")]
    assert len(set(macs)) == 2 * rows
    err = capsys.readouterr().err
    assert f"{rows} boards, {rows} ok, 0 failed" in err
    assert err.count(": ok") == rows


def test_interrupt_starts_no_new_board_and_waits(fake_board, launcher,
                                                 tmp_path, records_db,
                                                 records):
    # Replies slow enough for Ctrl-C to come while both boards wait.
    fakes = fakes_on_one_port(fake_board, 4, delay=2.0)
    batch = write_batch(tmp_path, loopback_hosts(4), 4)
    log = tmp_path / "log.csv"
    proc = start_station(launcher, fakes, "--jobs", "2", "batch", str(batch),
                         "--log", str(log))
    try:
        wait_for_texts(fakes, 2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert ("no new board is started; waiting for the boards in flight "
            "(Ctrl-C again leaves at once): row 2: 127.0.0.1; row 3: "
            "127.0.0.2") in err
    # The two in flight were finished; the other two never started.
    assert [len(f.received) for f in fakes] == [1, 1, 0, 0]
    attempts = records(str(records_db))
    assert sorted((a["row"], a["state"]) for a in attempts) == [
        ("2", "ok"), ("3", "ok")]
    assert sorted(r["row"] for r in log_rows(log)) == ["2", "3"]
    assert "4 boards, 2 ok, 0 failed, 2 not started" in err


def test_second_interrupt_leaves_at_once(fake_board, launcher, tmp_path,
                                         records_db, records):
    # Boards that never answer: only a second Ctrl-C ends the wait.
    fakes = fakes_on_one_port(fake_board, 2, answer=lambda t: None)
    batch = write_batch(tmp_path, loopback_hosts(2), 2)
    proc = start_station(launcher, fakes, "--jobs", "2", "--timeout", "60",
                         "batch", str(batch), "--log",
                         str(tmp_path / "log.csv"))
    try:
        wait_for_texts(fakes, 2)
        proc.send_signal(signal.SIGINT)
        time.sleep(1.0)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        took = time.monotonic() - started
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert took < 20
    assert "leaving with boards in flight" in err
    # What each board got: its serial number sent, no answer on record.
    attempts = records(str(records_db))
    assert [(a["state"], a["sn_result"]) for a in attempts] == [
        ("claimed", "sent"), ("claimed", "sent")]


def test_a_late_board_is_waited_for(station, fake_board, tmp_path, capsys,
                                    records):
    port = free_port()
    late = []
    timer = threading.Timer(1.5, lambda: late.append(fake_board(port=port)))
    timer.start()
    try:
        batch = tmp_path / "late.csv"
        batch.write_text("host,sn\n127.0.0.1,LATE-1\n")
        status = station.main(["--port", str(port), "--connect-wait", "30",
                               "batch", str(batch), "--log",
                               str(tmp_path / "log.csv")])
    finally:
        timer.join()
    assert status == station.EXIT_OK
    assert late[0].texts() == [b"boardtag-station sn LATE-1"]
    err = capsys.readouterr().err
    assert "row 2: 127.0.0.1: waiting for its service to listen" in err
    assert "[1/1] row 2: 127.0.0.1: ok" in err


def test_a_claim_never_sent_is_released(station, fake_board, tmp_path,
                                        capsys, records, db):
    """A board whose service never comes up gives its serial number and
    MAC addresses back; the board that answered keeps its own."""
    fake = fake_board()
    batch = tmp_path / "rows.csv"
    batch.write_text("host,sn\n127.0.0.1,REL-1\n127.0.0.2,REL-2\n")
    argv = ["--port", str(fake.port), "--connect-wait", "0.5", "--mac-block",
            BLOCK, "batch", str(batch), "--log", str(tmp_path / "log.csv")]
    assert station.main(argv) == station.EXIT_NO_REPLY
    attempts = {a["sn"]: a for a in records(db)}
    assert attempts["REL-1"]["state"] == "ok"
    assert attempts["REL-2"]["state"] == "released"
    assert attempts["REL-2"]["sn_result"] == "connect-failed"
    assert free_in_block(db) == 256 - 2
    # Its serial number is free again, and the next board gets the
    # addresses it left.
    batch.write_text("host,sn\n127.0.0.1,REL-2\n")
    assert station.main(argv) == station.EXIT_OK
    again = [a for a in records(db) if a["sn"] == "REL-2"][-1]
    assert again["state"] == "ok"
    assert (again["mac1"], again["mac2"]) == (
        attempts["REL-2"]["mac1"], attempts["REL-2"]["mac2"])


def test_values_sent_stay_burned(station, fake_board, tmp_path, records, db):
    """Once a text went out, the claim stays, though the board failed."""
    fake = fake_board(lambda t: b"error" if b" mac1 " in t else b"ok")
    batch = tmp_path / "rows.csv"
    batch.write_text("host,sn\n127.0.0.1,BURN-1\n")
    argv = ["--port", str(fake.port), "--mac-block", BLOCK, "batch",
            str(batch), "--log", str(tmp_path / "log.csv")]
    assert station.main(argv) == station.EXIT_ERROR_REPLY
    assert free_in_block(db) == 256 - 2
    assert [a["state"] for a in records(db)] == ["failed"]


def test_resume_programs_only_what_is_not_done(station, fake_board, tmp_path,
                                               capsys, records, db):
    # The first run: row 3's board answers "error" to its MAC address, row
    # 4's never comes up.
    failing = {b"boardtag-station mac1 020000000003"}
    fake = fake_board(lambda t: b"error" if t in failing else b"ok")
    batch = tmp_path / "rows.csv"
    batch.write_text("host,sn\n127.0.0.1,RES-1\n127.0.0.1,RES-2\n"
                     "127.0.0.2,RES-3\n127.0.0.1,RES-4\n")
    log = tmp_path / "log.csv"
    base = ["--port", str(fake.port), "--connect-wait", "0.3",
            "--mac-block", "02:00:00:00:00:01-02:00:00:00:00:ff"]
    assert station.main([*base, "batch", str(batch), "--log", str(log)]) \
        == station.EXIT_NO_REPLY
    first = {a["sn"]: a for a in records(db)}
    assert {sn: a["state"] for sn, a in first.items()} == {
        "RES-1": "ok", "RES-2": "failed", "RES-3": "released",
        "RES-4": "ok"}
    capsys.readouterr()
    # Without --resume every row on record is refused; the released one is
    # tried again (and released again).
    assert station.main([*base, "batch", str(batch), "--log", str(log)]) \
        == station.EXIT_NO_REPLY
    err = capsys.readouterr().err
    assert [n for n in (2, 3, 4, 5) if f"row {n}: 127.0.0.{1 + (n == 4)}: sn: "
            "refused (serial number" in err] == [2, 3, 5]
    # Resumed, with every board up and answering: only rows 3 and 4 are
    # programmed, row 3 with its recorded addresses.
    failing.clear()
    batch.write_text(batch.read_text().replace("127.0.0.2", "127.0.0.1"))
    sent_before = len(fake.texts())
    assert station.main([*base, "--resume", "batch", str(batch), "--log",
                         str(log)]) == station.EXIT_OK
    sent = [t.decode() for t in fake.texts()[sent_before:]]
    assert [t.split(" ", 1)[1] for t in sent] == [
        "sn RES-2", f"mac1 {first['RES-2']['mac1']}",
        f"mac2 {first['RES-2']['mac2']}",
        "sn RES-3", f"mac1 {sent[4].split()[2]}", f"mac2 {sent[5].split()[2]}"]
    err = capsys.readouterr().err
    assert "row 2: 127.0.0.1: already done (run" in err
    assert "row 5: 127.0.0.1: already done (run" in err
    assert "4 boards, 2 ok, 0 failed, 2 done before" in err
    latest = {}
    for a in records(db):
        latest[a["sn"]] = a["state"]
    assert set(latest.values()) == {"ok"}


def test_two_stations_share_one_batch(station, fake_board, tmp_path, capsys,
                                      records, db):
    """A second station on a batch the first has finished programs
    nothing and fails nothing."""
    fake = fake_board()
    batch = tmp_path / "rows.csv"
    batch.write_text("host,sn\n127.0.0.1,SH-1\n127.0.0.1,SH-2\n")
    for name in ("st-A", "st-B"):
        assert station.main(["--port", str(fake.port), "--station", name,
                             "--mac-block", BLOCK, "batch", str(batch),
                             "--log", str(tmp_path / f"{name}.csv")]) \
            == station.EXIT_OK
    assert len(fake.texts()) == 6
    err = capsys.readouterr().err
    assert "[1/2] row 2: 127.0.0.1: taken by station st-A" in err
    assert "2 boards, 0 ok, 0 failed, 2 taken by other stations" in err
    # Another file with the same serial numbers is no shared batch.
    other = tmp_path / "other.csv"
    other.write_text("host,sn\n127.0.0.1,SH-1\n127.0.0.1,SH-2\n\n")
    assert station.main(["--port", str(fake.port), "--station", "st-C",
                         "batch", str(other), "--log",
                         str(tmp_path / "c.csv")]) == station.EXIT_REFUSED


def test_a_row_failed_at_another_station_is_taken_there(
        station, fake_board, tmp_path, capsys, records, db):
    """A board that failed at the station that took it is that station's
    failure: a second station on the batch shows the row as taken and sends
    it nothing; resuming programs it again with its recorded values."""
    failing = {b"boardtag-station mac1 020000000002"}
    fake = fake_board(lambda t: b"error" if t in failing else b"ok")
    batch = tmp_path / "rows.csv"
    batch.write_text("host,sn\n127.0.0.1,SH-1\n127.0.0.1,SH-2\n")

    def run(name, *options):
        return station.main(["--port", str(fake.port), "--station", name,
                             "--mac-block", BLOCK, *options, "batch",
                             str(batch), "--log", str(tmp_path / "log.csv")])

    assert run("st-A") == station.EXIT_ERROR_REPLY
    first = {a["sn"]: a for a in records(db)}
    assert [first[sn]["state"] for sn in ("SH-1", "SH-2")] == ["ok", "failed"]
    capsys.readouterr()
    sent = len(fake.texts())
    for options, shown in [
            (["--dry-run"], "row 3: 127.0.0.1: taken by station st-A (failed)"),
            ([], "[2/2] row 3: 127.0.0.1: taken by station st-A (failed)")]:
        assert run("st-B", *options) == station.EXIT_OK
        out, err = capsys.readouterr()
        assert shown in out + err
        assert "refused" not in out + err
        assert len(fake.texts()) == sent
    assert "2 boards, 0 ok, 0 failed, 2 taken by other stations" in err
    # Resuming is what programs a failed row again, with its values.
    failing.clear()
    assert run("st-B", "--resume") == station.EXIT_OK
    assert [t.decode().split(" ", 1)[1] for t in fake.texts()[sent:]] == [
        "sn SH-2", f"mac1 {first['SH-2']['mac1']}",
        f"mac2 {first['SH-2']['mac2']}"]
    assert [(a["sn"], a["station"], a["state"]) for a in records(db)] == [
        ("SH-1", "st-A", "ok"), ("SH-2", "st-A", "failed"),
        ("SH-2", "st-B", "ok")]
