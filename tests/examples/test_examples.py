"""The README's example scripts in examples/, run on the simulated board with
the native build's modules."""

import os
import struct
import subprocess

import pytest

from support import paths
from support.env import PYTHON, module_env
from support.gpio import assert_stamps_follow_edges, drive_edges, wait_blocked
from support.scripts import BoardScript

EXAMPLES = os.path.join(paths.REPO, "examples")


def example_env(tmp_path):
    return dict(module_env("plain", ("gpio", "railmeter")),
                MPLCONFIGDIR=str(tmp_path / "matplotlib"))


def run_with_edges(board, tmp_path, argv, line, edges, ready):
    """Starts an example, drives edges on line once it has printed its
    `ready` line and its watcher waits, and returns (status, stdout, stderr,
    edge times). The example ends on its last edge, so nothing waits for its
    watcher after that one."""
    example = BoardScript(board, [PYTHON, *argv], example_env(tmp_path))
    try:
        # pinbus stamps only the edges after set_collect_flag(), which the
        # example calls after its watcher has started: its ready line.
        example.wait_line(ready)
        wait_blocked(board, line)
        times = drive_edges(board, line, edges, wait_after_last=False)
        out = example.finish(60, expect_status=None)
    finally:
        example.kill()
    return out.returncode, out.stdout, out.stderr, times


def test_pinbus_capture(make_board, tmp_path):
    board = make_board(eth0=False, i2c=False)
    status, stdout, stderr, times = run_with_edges(
        board, tmp_path, [os.path.join(EXAMPLES, "pinbus_capture.py"), "17", "3"], 17, 3, "capturing")
    assert status == 0, stderr
    assert "first edge, level 1" in stdout
    stamps = [float(ln.split()[3]) for ln in stdout.splitlines() if ln.startswith("edge ")]
    assert_stamps_follow_edges(board, 17, stamps, times)


def test_pinwatch_callback(make_board, tmp_path):
    board = make_board(eth0=False, i2c=False)
    status, stdout, stderr, _ = run_with_edges(
        board, tmp_path, [os.path.join(EXAMPLES, "pinwatch_callback.py"), "18", "--count", "2"], 18, 2,
        "watching line")
    assert status == 0, stderr
    levels = [ln.split()[3] for ln in stdout.splitlines() if ln.startswith("line 18: level")]
    assert levels == ["1", "0"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def test_railmeter_plot(make_board, tmp_path):
    board = make_board(eth0=False)
    # 400 and 4000 counts of 2.5 uV over 0.1 ohm: 10 mA and 100 mA, every 50 ms.
    board.i2c.set_waveform(0x40, "steps", 400, 4000, 0.05)
    png = tmp_path / "current.png"
    r = board.run(["/usr/bin/python3", os.path.join(EXAMPLES, "railmeter_plot.py"), "--count", "300",
                   "--interval-us", "1000", "--shunt-ohms", "0.1", str(png)],
                  env=example_env(tmp_path), capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    assert png_size(png) == (800, 400)
    assert "300 samples over " in r.stdout
    assert "10.00 to 100.00 mA" in r.stdout, r.stdout


@pytest.mark.parametrize("name", ["pinbus_capture.py", "pinwatch_callback.py", "railmeter_plot.py"])
def test_usage(name, tmp_path):
    r = subprocess.run(["/usr/bin/python3", os.path.join(EXAMPLES, name), "--help"],
                       env=example_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("usage: " + name), r.stderr
