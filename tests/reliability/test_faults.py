"""Faults injected through the simulator that the other suites leave out: I2C
transfers failing in the middle of a sampling run, a GPIO line unexported
while watchers wait on it, and 1000 railmeter handles released in the middle
of their runs. Each checks the messages and results, and that nothing is
written out of place."""

import errno
import os
import textwrap
import time

import pytest

from support import figures
from support.gpio import drive_edges, oplog, value_file, wait_blocked, writes
from support.railmeter import ALLOCATED, transfers
from support.railmeter import PRELUDE as RAILMETER_PRELUDE

INA = 0x40
FAILED = 7


@pytest.mark.parametrize("kind", ["plain", "asan"])
def test_i2c_transfers_fail_mid_run(make_board, module_scenario, kind):
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", 555)
    board.i2c.log(clear=True)
    s = module_scenario(board, RAILMETER_PRELUDE + textwrap.dedent("""
        h = railmeter.I2CHandle(0x40)
        start(h, 3000, 200)
        while len(h.get_data()) < 40:
            time.sleep(0.002)
        emit("running")
        go()
        done = wait_complete(h, 60)
        emit({"done": done, "values": [v for v, _ in h.get_data()],
              "stamps": [t for _, t in h.get_data()], "failed": h.failed_reads()})
    """), kind, module="railmeter", subdir="railmeter")
    s.wait_results(1, timeout=60)
    board.i2c.fail_transfers(FAILED, "EIO")
    s.send()
    out = s.finish()
    res = out.results[-1]
    assert res["done"] is True
    values = res["values"]
    assert len(values) == 200
    # One stretch of failed reads (no value, counted), the waveform around it.
    first = values.index(None)
    assert first >= 40
    assert values[first:first + FAILED] == [None] * FAILED
    assert res["failed"] == FAILED
    assert set(values[:first] + values[first + FAILED:]) == {555}
    assert res["stamps"] == sorted(res["stamps"])
    assert out.stderr.count("Failed to read from the i2c bus: " + os.strerror(errno.EIO)) == FAILED
    # The bus carried register-1 reads only: nothing was written anywhere.
    for _, msgs in transfers(board):
        assert msgs[0][3] == bytes([1]) and len(msgs) == 2
    figures.record("test_faults", **{f"faults.i2c_mid_run.{kind}": figures.Required(res["failed"])})


LINE = 44


@pytest.mark.parametrize("module", ["pinbus", "pinwatch"])
def test_line_unexported_while_watchers_wait(make_board, module_scenario, module):
    """The watchers' file belongs to an export that is gone: as with sysfs,
    nothing wakes them any more. They neither spin nor print, the line's new
    export works for a new watcher, and the old ones never touch it."""
    board = make_board(eth0=False, i2c=False)
    if module == "pinbus":
        body = f"""
            import pinbus
            calls = []
            pinbus.set_callback(lambda data: calls.append(data.decode()))
            pinbus.init_pinwatch("{LINE}", "both")
            pinbus.wait_interrupt("{LINE}", "100")
            pinbus.wait_interrupt("{LINE}", "100")
            emit("waiting")
            go()
            pinbus.init_pinwatch("{LINE}", "both")
            pinbus.wait_interrupt("{LINE}", "100")
            pinbus.set_collect_flag()
            emit("again")
            go()
            emit({{"calls": calls, "stamps": len(pinbus.get_timestamps() or [])}})
        """
    else:
        body = f"""
            import pinwatch
            calls = []
            g = pinwatch.GPIO("{LINE}", "both", lambda value: calls.append(value))
            g.wait_interrupt()
            g.wait_interrupt()
            emit("waiting")
            go()
            fresh = pinwatch.GPIO("{LINE}", "both", lambda value: calls.append("new " + value))
            fresh.wait_interrupt()
            emit("again")
            go()
            emit({{"calls": calls}})
        """
    t0 = time.time()
    s = module_scenario(board, body, "plain", module=module)
    s.wait_results(1)
    wait_blocked(board, LINE, after=t0, watchers=2, scenario=s)
    r = board.run(f"echo {LINE} > /sys/class/gpio/unexport", capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    t1 = time.time()
    time.sleep(1.0)
    # No busy loop on the dead file, nothing printed, nothing written.
    assert len(oplog(board, t1, value_file(LINE), "poll")) <= 2
    assert writes(board, t1) == []
    s.send()
    s.wait_results(2)
    wait_blocked(board, LINE, after=t1, watchers=1, scenario=s)
    t2 = time.time()
    drive_edges(board, LINE, 3, watchers=1, scenario=s)
    s.send()
    out = s.finish()
    # Only the new watcher saw the edges; only the script wrote to the files.
    if module == "pinbus":
        assert out.result == {"calls": ["1\n"], "stamps": 3}
    else:
        assert out.result == {"calls": ["new 1\n", "new 0\n", "new 1\n"]}
    assert writes(board, t2) == []
    assert board.gpio.state(LINE)["exported"]
    assert out.stderr == ""
    figures.record("test_faults",
                   **{f"faults.unexport_under_watchers.{module}": figures.Required(1)})


HANDLES = 1000


@pytest.mark.timeout(600)
@pytest.mark.parametrize("kind", ["plain", "asan"])
def test_1000_handles_released_mid_run(make_board, module_scenario, kind):
    board = make_board(eth0=False)
    s = module_scenario(board, RAILMETER_PRELUDE + ALLOCATED + textwrap.dedent(f"""
        first = railmeter.I2CHandle(0x40)
        del first
        tasks, fds, mem = task_count(), fd_count(), allocated()
        running = 0
        go()
        for i in range({HANDLES}):
            h = railmeter.I2CHandle(0x40)
            start(h, (0, 50, 2000)[i % 3], 20000)
            if i % 2:
                time.sleep(0.0005)
            running += not h.is_sampling_complete()
            del h
        time.sleep(0.1)
        emit({{"running": running, "tasks": tasks_left(tasks), "fds": fd_count() - fds,
               "grown": allocated() - mem}})
    """), kind, module="railmeter", subdir="railmeter")
    s.send()
    out = s.finish(timeout=500)
    res = out.result
    # Most were still sampling when released; every sampler was joined,
    # every descriptor closed, and the buffers (320 kB each) freed.
    assert res["running"] > HANDLES // 2
    assert res["tasks"] == 0 and res["fds"] == 0
    assert res["grown"] < 4_000_000
    figures.record("test_faults", **{f"railmeter.{kind}.handles_released_mid_run":
                                     figures.Set(HANDLES)})


STAMP_LINE = 46
LOST_STAMPS = f"""
        import pinbus
        pinbus.set_callback(lambda data: None)
        pinbus.init_pinwatch("{STAMP_LINE}", "both")
        pinbus.wait_interrupt("{STAMP_LINE}", "1000")
        pinbus.set_collect_flag()
        go()
        handed = 0      # slots of the current run already handed out
        lists = lost = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not lost:
            got = pinbus.get_timestamps() or []
            if len(got) < handed:
                handed = 0                       # a new run began at slot 0
            lists += 1
            # Slots not handed out before hold the stamps stored since.
            lost += sum(1 for t in got[handed:] if t == 0.0)
            handed = len(got)
            if handed == 1000:
                pinbus.set_collect_flag()
            time.sleep(0.0003)
        emit({{"lists": lists, "lost": lost}})
"""


def test_get_timestamps_never_drops_a_stamp(make_board, module_scenario):
    board = make_board(eth0=False, i2c=False)
    s = module_scenario(board, LOST_STAMPS, "plain")
    board.gpio.edge_train(STAMP_LINE, 10_000_000, 200)
    s.send()
    res = s.finish(timeout=120).result
    assert res["lists"] > 100
    assert res["lost"] == 0
