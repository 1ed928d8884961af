"""--dry-run: what each board would get, as the records stand, and every
refusal; nothing sent, nothing written."""

import os

import pytest

# Station-side, against fake boards: no board and no root.
pytestmark = pytest.mark.host

BLOCK = "02:00:00:00:00:10-02:00:00:00:00:1f"


def batch_file(tmp_path, text, name="rows.csv"):
    path = tmp_path / name
    path.write_text(text)
    return path


def program(station, fake, tmp_path, text, *options, name="st-a"):
    return station.main(["--port", str(fake.port), "--station", name,
                         *options, "batch", str(batch_file(tmp_path, text)),
                         "--log", str(tmp_path / "log.csv")])


def test_dry_run_shows_the_block_addresses_and_refusals(
        station, fake_board, tmp_path, capsys, records, db):
    fake = fake_board()
    assert program(station, fake, tmp_path, "host,sn\n127.0.0.1,DRY-1\n",
                   "--mac-block", BLOCK) == station.EXIT_OK
    before = records(db)
    capsys.readouterr()
    rows = batch_file(tmp_path, "host,sn,flash\n127.0.0.1,DRY-1,no\n"
                      "127.0.0.1,DRY-2,yes\n127.0.0.1,DRY-3,no\n",
                      name="next.csv")
    status = station.main(["--mac-block", BLOCK, "--dry-run", "batch",
                           str(rows)])
    out = capsys.readouterr().out.splitlines()
    assert status == station.EXIT_REFUSED
    # Row 2 is on record; rows 3 and 4 get the block's next addresses, in
    # turn, as if the rows before had taken theirs.
    assert out[0].startswith("row 2: 127.0.0.1: refused: serial number DRY-1 "
                             "is already on record (station st-a, run ")
    assert out[1:] == [
        "row 3: 127.0.0.1: boardtag-station sn DRY-2",
        "row 3: 127.0.0.1: boardtag-station mac1 020000000012",
        "row 3: 127.0.0.1: boardtag-station mac2 020000000013",
        "row 3: 127.0.0.1: boardtag-station flash android",
        "row 4: 127.0.0.1: boardtag-station sn DRY-3",
        "row 4: 127.0.0.1: boardtag-station mac1 020000000014",
        "row 4: 127.0.0.1: boardtag-station mac2 020000000015",
    ]
    # Nothing was written: the records are as they were, no run added.
    assert records(db) == before
    # The addresses the dry run showed are the ones a real run gives.
    fake2 = fake_board()
    status = station.main(["--port", str(fake2.port), "--mac-block", BLOCK,
                           "--resume", "batch", str(rows),
                           "--log", str(tmp_path / "log2.csv")])
    assert status == station.EXIT_OK
    got = {a["sn"]: (a["mac1"], a["mac2"]) for a in records(db)}
    assert got["DRY-2"] == ("020000000012", "020000000013")
    assert got["DRY-3"] == ("020000000014", "020000000015")


def test_dry_run_shows_rows_taken_by_another_station(
        station, fake_board, tmp_path, capsys, db):
    fake = fake_board()
    text = "host,sn\n127.0.0.1,TK-1\n"
    assert program(station, fake, tmp_path, text,
                   name="st-A") == station.EXIT_OK
    capsys.readouterr()
    assert station.main(["--station", "st-B", "--dry-run", "batch",
                         str(tmp_path / "rows.csv")]) == station.EXIT_OK
    assert capsys.readouterr().out.splitlines() == [
        "row 2: 127.0.0.1: taken by station st-A"]


def test_dry_run_on_no_records_yet_creates_nothing(station, tmp_path,
                                                   capsys, monkeypatch):
    target = tmp_path / "none" / "records.db"
    monkeypatch.setenv("BOARDTAG_STATION_DB", str(target))
    rows = batch_file(tmp_path, "host,sn\n127.0.0.1,NEW-1\n")
    assert station.main(["--mac-block", BLOCK, "--dry-run", "batch",
                         str(rows)]) == station.EXIT_OK
    captured = capsys.readouterr()
    assert "boardtag-station mac1 020000000010" in captured.out
    assert f"no records database at {target}: nothing is on record yet" \
        in captured.err
    assert not os.path.exists(target.parent)


@pytest.mark.parametrize("words", [["records"], ["records", "--latest"]])
def test_read_only_commands_refuse_a_missing_database(
        station, tmp_path, capsys, monkeypatch, words):
    target = tmp_path / "missing.db"
    monkeypatch.setenv("BOARDTAG_STATION_DB", str(target))
    assert station.main(words) == station.EXIT_RECORDS
    assert capsys.readouterr().err == (
        f"boardtag-station: no records database at {target}\n")
    assert not target.exists()
