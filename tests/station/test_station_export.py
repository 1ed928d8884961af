"""The records export: where each board came from, one row per serial
number with --latest, refusals of databases it cannot read, a closed pipe,
and the station's version."""

import csv
import hashlib
import subprocess

import pytest

from boardtag_station import VERSION

# Station-side, against fake boards: no board and no root.
pytestmark = pytest.mark.host

BLOCK = "02:00:00:00:00:00/40"


def test_export_says_which_version_batch_and_block(station, fake_board,
                                                   tmp_path, capsys, db):
    fake = fake_board(lambda t: b"error" if t.endswith(b"SN-2") else b"ok")
    rows = tmp_path / "line-7.csv"
    rows.write_text("host,sn\n127.0.0.1,SN-1\n127.0.0.1,SN-2\n")
    base = ["--port", str(fake.port), "--mac-block", BLOCK, "batch",
            str(rows), "--log", str(tmp_path / "log.csv")]
    assert station.main(base) == station.EXIT_ERROR_REPLY
    fake.answer = lambda t: b"ok"
    assert station.main(["--resume", *base]) == station.EXIT_OK
    capsys.readouterr()
    assert station.main(["records"]) == station.EXIT_OK
    every = list(csv.DictReader(capsys.readouterr().out.splitlines()))
    checksum = hashlib.sha256(rows.read_bytes()).hexdigest()
    assert {(a["version"], a["batch"], a["checksum"], a["mac_block"])
            for a in every} == {(VERSION, "line-7.csv", checksum, BLOCK)}
    assert [(a["sn"], a["state"]) for a in every] == [
        ("SN-1", "ok"), ("SN-2", "failed"), ("SN-2", "ok")]
    # One row per serial number, its latest state.
    assert station.main(["records", "--latest"]) == station.EXIT_OK
    latest = list(csv.DictReader(capsys.readouterr().out.splitlines()))
    assert [(a["sn"], a["state"]) for a in latest] == [
        ("SN-1", "ok"), ("SN-2", "ok")]
    assert latest[1] == every[2]


def test_latest_keeps_a_board_over_its_released_retry(station, fake_board,
                                                      tmp_path, capsys,
                                                      records_db):
    fake = fake_board()
    one = ["--port", str(fake.port), "--host", "127.0.0.1", "sn", "SN-9"]
    assert station.main(one) == station.EXIT_OK
    fake.close()
    assert station.main(["--connect-wait", "0", "--reprogram", *one]) == \
        station.EXIT_NO_REPLY
    capsys.readouterr()
    assert station.main(["records", "--latest"]) == station.EXIT_OK
    latest = list(csv.DictReader(capsys.readouterr().out.splitlines()))
    assert [(a["sn"], a["state"]) for a in latest] == [("SN-9", "ok")]


@pytest.mark.parametrize("url", ["mysql://user@localhost/line",
                                 "mysql://user:secret@localhost/line",
                                 "http://localhost/records.db"])
@pytest.mark.parametrize("words", [["records"],
                                   ["--host", "127.0.0.1", "sn", "SN-1"]])
def test_an_unknown_kind_of_database_is_refused(station, tmp_path, capsys,
                                                monkeypatch, url, words):
    monkeypatch.chdir(tmp_path)
    assert station.main(["--db", url, *words]) == station.EXIT_RECORDS
    err = capsys.readouterr().err
    assert "not a kind of records database" in err
    assert "secret" not in err
    assert list(tmp_path.iterdir()) == []


def test_a_closed_pipe_ends_the_export_quietly(station, fake_board, launcher,
                                               tmp_path, records_db):
    fake = fake_board()
    rows = tmp_path / "rows.csv"
    rows.write_text("host,sn\n" + "".join(f"127.0.0.1,P-{i}\n"
                                          for i in range(300)))
    assert station.main(["--port", str(fake.port), "batch", str(rows),
                         "--log", str(tmp_path / "log.csv")]) == \
        station.EXIT_OK
    argv, env = launcher
    cmd = " ".join(f"'{a}'" for a in argv)
    done = subprocess.run(["/bin/sh", "-c", f"{cmd} records | head -n 2"],
                          env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("run,row,station,")


def test_version(launcher):
    argv, env = launcher
    done = subprocess.run([*argv, "--version"], env=env, capture_output=True,
                          text=True, timeout=30)
    assert (done.returncode, done.stdout) == (
        0, f"boardtag-station {VERSION}\n")
