"""railcapture: a capture on the board into CSV with its summary, the plot
there or from the CSV on the host, the board without matplotlib; and the
summary's figures (repeats and gaps against the chip's cycle, p99, energy)
from time stamps made up for them."""

import csv
import importlib.util
import os
import re
import subprocess
import sys

import pytest

from support import paths
from support.env import module_env

INA = 0x40
TOOL = os.path.join(paths.REPO, "railmeter", "railcapture.py")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def load_tool():
    sys.path.insert(0, os.path.join(paths.REPO, "railmeter"))  # powerrail, beside it
    try:
        spec = importlib.util.spec_from_file_location("railcapture", TOOL)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path.pop(0)
    return module


railcapture = load_tool()
Reading = railcapture.powerrail.Reading

CYCLE = 280e-6


@pytest.mark.parametrize("offsets, gaps", [
    ([0, 1, 2, 3, 4], 0),
    ([0, 1, 3, 4], 1),            # one conversion left out
    ([0, 1, 2.9, 3.02, 4], 0),    # a sample read late, the next on time: no gap
    ([0, 1.02, 2.04, 3.06], 0),   # a chip's clock 2 % slow
    ([0, 0.98, 1.96, 4.9], 2),    # 2 % fast, then two left out
])
def test_a_captures_gaps_come_from_its_stamps(offsets, gaps):
    stamps = [100.0 + k * CYCLE for k in offsets]
    assert railcapture.cycle_steps(stamps, CYCLE, every_conversion=True) == (None, gaps)


def test_a_timed_runs_repeats_and_gaps_against_the_cycle():
    # Every 200 us against a 280 us cycle: seven samples in five cycles, two
    # of them repeats; every 400 us, three cycles in ten without a sample.
    fast = [50.0 + i * 200e-6 for i in range(7000)]
    slow = [50.0 + i * 400e-6 for i in range(7000)]
    assert railcapture.cycle_steps(fast, CYCLE, False) == (2000, 0)
    assert railcapture.cycle_steps(slow, CYCLE, False)[0] == 0
    assert abs(railcapture.cycle_steps(slow, CYCLE, False)[1] - 3000) <= 1


def test_summary_figures():
    # 1 A at 12 V for 1 s, then 3 A at 12 V for 1 s, a failed read between.
    readings = [Reading(10.0, 0.01, 12.0, 1.0, 12.0), Reading(10.5, None, 12.0, None, None),
                Reading(11.0, 0.01, 12.0, 1.0, 12.0), Reading(12.0, 0.03, 12.0, 3.0, 36.0)]
    s = railcapture.summarize(readings, 0.5, every_conversion=True)
    assert (s["samples"], s["failed"], s["seconds"]) == (4, 1, 2.0)
    assert (s["mean"], s["min"], s["max"], s["p99"]) == (pytest.approx(5 / 3), 1.0, 3.0, 3.0)
    assert s["mean_power"] == pytest.approx(20.0)
    # The trapezoids over the readings with a power: 12 J, then 24 J.
    assert s["energy"] == pytest.approx(36.0)
    # The last two are two cycles apart: one conversion left out.
    assert s["gaps"] == 1 and s["repeats"] is None
    assert railcapture.percentile(list(range(1, 201)), 0.99) == 198


def run_tool(board, args, extra_path=()):
    # A plot brings matplotlib into the process: its leaks at exit are not
    # railmeter's (the sanitized reruns check the capture without a plot).
    env = module_env("plain", ("railmeter",), extra_paths=list(extra_path),
                     leaks="--png" not in args)
    return board.run(["/usr/bin/python3", TOOL, *args],
                     env=env, capture_output=True, text=True, timeout=120)


def summary_of(text):
    """{first word: rest} of the summary lines."""
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in text.splitlines() if line}


@pytest.mark.kernel
def test_capture_writes_csv_and_summary_and_plot(make_board, tmp_path):
    # 10 mV over 10 mOhm at 12 V: 1 A and 12 W throughout.
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, 1, 4000)
    board.i2c.set_reg(INA, 2, 9600)
    out, png = tmp_path / "rail.csv", tmp_path / "rail.png"
    r = run_tool(board, ["capture", "--shunt-ohms", "0.01", "--samples", "300", "--bus",
                         "--averages", "1", "--bus-conversion-us", "1100",
                         "--shunt-conversion-us", "1100", "-o", str(out), "--png", str(png)])
    assert r.returncode == 0, r.stderr
    lines = out.read_text().splitlines()
    assert lines[0].startswith("# railcapture {")
    rows = list(csv.reader(lines[1:]))
    assert rows[0] == ["time", "shunt", "bus", "current", "power"]
    assert len(rows) == 301
    values = {tuple(float(v) for v in row[1:]) for row in rows[1:]}
    assert values == {(0.01, 12.0, 1.0, 12.0)}
    stamps = [float(row[0]) for row in rows[1:]]
    assert stamps == sorted(stamps)

    s = summary_of(r.stdout)
    assert s["INA226"] == ("0x40, shunt 0.01 ohm, AVG 1, bus 1100 us, shunt 1100 us, mode 7, "
                           "capture of every conversion")
    assert re.fullmatch(r"300 \(0 failed\) over [0-9.]+ s: [0-9.]+/s, the chip's rate 454.5/s",
                        s["samples"]), s["samples"]
    assert re.fullmatch(r"\d+ \(conversions missed, by the time stamps\)", s["gaps"])
    assert s["current"] == "mean 1 A, min 1 A, max 1 A, p99 1 A"
    seconds = float(re.search(r"over ([0-9.]+) s", s["samples"])[1])
    energy = float(re.fullmatch(r"mean 12 W, energy ([0-9.]+) J", s["power"])[1])
    assert energy == pytest.approx(12 * seconds, rel=0.01)
    assert png.read_bytes().startswith(PNG_MAGIC)

    # The host plots the CSV again, with the same summary.
    again = tmp_path / "again.png"
    r2 = subprocess.run(["/usr/bin/python3", TOOL, "plot", str(out), "--png", str(again)],
                        env=dict(os.environ, PYTHONPATH=os.path.join(paths.REPO, "railmeter")),
                        capture_output=True, text=True, timeout=120)
    assert r2.returncode == 0, r2.stderr
    assert r2.stdout.splitlines()[:5] == r.stdout.splitlines()[:5]  # the same numbers
    assert again.read_bytes().startswith(PNG_MAGIC)


def test_timed_run_and_a_board_without_matplotlib(make_board, tmp_path):
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, 1, 0xF830)  # -5 mV
    # A matplotlib that cannot be imported, as on a board without it.
    hide = tmp_path / "nompl"
    (hide / "matplotlib").mkdir(parents=True)
    (hide / "matplotlib" / "__init__.py").write_text("raise ImportError('no matplotlib')\n")
    out = tmp_path / "timed.csv"
    r = run_tool(board, ["capture", "--shunt-ohms", "0.1", "--seconds", "0.2", "--timed", "1000",
                         "-o", str(out), "--png", str(tmp_path / "no.png")], extra_path=[hide])
    assert r.returncode == 3
    assert "matplotlib is not installed here" in r.stderr
    assert not (tmp_path / "no.png").exists()
    rows = list(csv.reader(out.read_text().splitlines()[1:]))
    assert len(rows) == 1 + 200
    assert {(row[1], row[2], row[3], row[4]) for row in rows[1:]} == {("-0.005", "", "-0.05", "")}
    s = summary_of(r.stdout)
    assert "timed run every 1000 us" in s["INA226"]
    assert re.fullmatch(r"\d+, gaps \d+ \(against the chip's cycle\)", s["repeats"])
    assert s["power"] == "mean -, energy -"


@pytest.mark.parametrize("args, message", [
    (["capture", "--shunt-ohms", "0.1", "--samples", "5", "--averages", "3"], "averages 3"),
    (["capture", "--shunt-ohms", "0.1", "--samples", "5", "--mode", "2"], "mode 2"),
    (["capture", "--shunt-ohms", "0.1", "--samples", "5", "--timed", "100", "--bus"], "--bus"),
    (["capture", "--shunt-ohms", "0", "--samples", "5"], "not above 0"),
])
def test_refusals(make_board, args, message):
    board = make_board(eth0=False)
    config = board.i2c.get_reg(0x40, 0)
    r = run_tool(board, args)
    assert r.returncode == 2 and message in r.stderr, r.stderr
    # Refused before the chip's settings changed.
    assert board.i2c.get_reg(0x40, 0) == config
