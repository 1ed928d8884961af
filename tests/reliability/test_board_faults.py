"""Faults that a real kernel can make as well as the simulated board, checked
only through what a board script and the board's own /proc can see, so that
the same test holds on both boards (marked "kernel": it runs on the
real-kernel board too): a line unexported under
waiting watchers, the INA226 that stops acknowledging in the middle of a
sampling run, and the EEPROM that stops acknowledging in the middle of a
field's write. The EEPROM write failures that only the simulator can make
(a write() refused whole, with any errno) are in test_faults and
tests/boardtag."""

import errno
import os
import time

import pytest

from support import figures
from support.boardtag import ERASED, SERIAL, WRITE_FAILED, Service, read_image, run
from support.builds import boardtag_build

pytestmark = pytest.mark.kernel

LINE = 48

# Per watcher thread: (state letter, voluntary context switches). A thread
# that sleeps in its wait and is never woken keeps both.
THREAD_STATES = """
        def watcher_states():
            found = {}
            for tid in sorted(os.listdir("/proc/self/task")):
                if int(tid) == os.getpid():
                    continue
                try:
                    with open(f"/proc/self/task/{tid}/status") as f:
                        status = dict(l.split(":", 1) for l in f)
                except OSError:
                    continue  # ended meanwhile
                found[tid] = [status["State"].split()[0],
                              int(status["voluntary_ctxt_switches"])]
            return found
"""

BODIES = {
    "pinbus": f"""
        import pinbus
        calls = []
        pinbus.set_callback(lambda data: calls.append(data.decode()))
        pinbus.init_pinwatch("{LINE}", "both")
        pinbus.wait_interrupt("{LINE}", "100")
        pinbus.wait_interrupt("{LINE}", "100")
        def fresh_watcher():
            pinbus.init_pinwatch("{LINE}", "both")
            pinbus.wait_interrupt("{LINE}", "100")
            pinbus.set_collect_flag()
        def seen():
            return {{"calls": calls, "stamps": len(pinbus.get_timestamps() or [])}}
    """,
    "pinwatch": f"""
        import pinwatch
        calls = []
        g = pinwatch.GPIO("{LINE}", "both", lambda value: calls.append(value))
        g.wait_interrupt()
        g.wait_interrupt()
        def fresh_watcher():
            global fresh
            fresh = pinwatch.GPIO("{LINE}", "both", lambda value: calls.append("new " + value))
            fresh.wait_interrupt()
        def seen():
            return {{"calls": calls}}
    """,
}


@pytest.mark.parametrize("module", ["pinbus", "pinwatch"])
def test_line_unexported_under_waiting_watchers(make_board, module_scenario, module, board_kind):
    """The watchers wait on a file of an export that is gone: nothing wakes
    them, they do not spin, nothing is printed, and a new export of the line
    serves a new watcher whose edges the old ones never see."""
    board = make_board(eth0=False, i2c=False)
    s = module_scenario(board, THREAD_STATES + BODIES[module] + """
        def settled(count):
            # count watchers asleep, none woken for 0.2 s: waiting. A real-
            # kernel board runs under emulation, so this may take a while.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                before = watcher_states()
                time.sleep(0.2)
                after = watcher_states()
                if before == after and [v[0] for v in after.values()] == ["S"] * count:
                    return after
            return watcher_states()
        emit(settled(2))
        go()
        time.sleep(1.0)
        emit(watcher_states())
        fresh_watcher()
        emit(settled(3))
        go()
        emit(seen())
    """, "plain", module=module)
    waiting = s.wait_results(1, timeout=90)[0]
    assert [v[0] for v in waiting.values()] == ["S", "S"], waiting
    r = board.run(f"echo {LINE} > /sys/class/gpio/unexport", capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    s.send()
    later, again = s.wait_results(3, timeout=90)[1:]
    # Still there, still asleep, not one wake-up in that second, nor while
    # the line was exported again for the new watcher.
    assert later == waiting, (waiting, later)
    assert {tid: again[tid] for tid in waiting} == waiting, (waiting, again)
    assert len(again) == 3 and [v[0] for v in again.values()] == ["S"] * 3, again
    for level in (1, 0, 1):
        board.gpio.set_level(LINE, level)
        time.sleep(0.3)
    s.send()
    out = s.finish(timeout=120)
    if module == "pinbus":
        assert out.result == {"calls": ["1\n"], "stamps": 3}
    else:
        assert out.result == {"calls": ["new 1\n", "new 0\n", "new 1\n"]}
    assert out.stderr == ""
    # Only the two preparations' unexport of a line not exported failed.
    assert out.stdout.count("Failed") == out.stdout.count("Failed to unexport gpio") == 2, \
        out.stdout
    figures.record("test_board_faults",
                   **{f"faults.board_unexport_under_watchers.{board_kind}.{module}":
                      figures.Required(1)})


INA = 0x40
VALUE = 555


def test_monitor_stops_acknowledging_mid_run(make_board, module_scenario, board_kind):
    """The INA226 is gone from the bus for a while during a run and comes
    back: the reads in between fail with the bus's NAK errno, each printed,
    and the run still ends with all its samples and increasing stamps."""
    board = make_board(eth0=False)
    board.i2c.set_missing_errno("ENXIO")
    board.i2c.set_waveform(INA, "const", VALUE)
    count = 400
    s = module_scenario(board, f"""
        import railmeter
        h = railmeter.I2CHandle({INA})
        try:
            h.start_sampling(2000, {count})
        except OSError:
            pass  # fewer than four CPUs: the run goes on unpinned
        deadline = time.monotonic() + 60
        while len(h.get_data()) < 40 and time.monotonic() < deadline:
            time.sleep(0.002)
        emit("running")
        go()
        deadline = time.monotonic() + 120
        while not h.is_sampling_complete() and time.monotonic() < deadline:
            time.sleep(0.01)
        data = h.get_data()
        emit({{"done": h.is_sampling_complete(), "values": [v for v, _ in data],
               "stamps": [t for _, t in data]}})
    """, "plain", module="railmeter", subdir="railmeter")
    s.wait_results(1, timeout=60)
    board.i2c.remove_device(INA)
    time.sleep(0.1)
    board.i2c.add_device(INA)
    board.i2c.set_waveform(INA, "const", VALUE)
    s.send()
    out = s.finish(timeout=180)
    res = out.results[-1]
    assert res["done"] is True
    values = res["values"]
    assert len(values) == count
    failed = out.stderr.count("Failed to read from the i2c bus: " + os.strerror(errno.ENXIO))
    assert failed >= 1, out.stderr[-2000:]
    # The waveform, then one stretch of reads without it (failed ones, and
    # the re-added chip's power-on zeros until its waveform was set, and the
    # one cycle that was under way then, which averages both), then the
    # waveform again.
    first = next(i for i, v in enumerate(values) if v != VALUE)
    last = max(i for i, v in enumerate(values) if v != VALUE)
    assert first >= 40
    stretch = values[first:last + 1]
    mixed = set(stretch) - {0, None}
    assert len(mixed) <= 1 and all(0 < v < VALUE for v in mixed), stretch
    assert last - first + 1 >= failed
    assert set(values[:first] + values[last + 1:]) == {VALUE}
    assert res["stamps"] == sorted(res["stamps"])
    figures.record("test_board_faults",
                   **{f"faults.board_i2c_nak_mid_run.{board_kind}.failed_reads": failed})


PAGES_TAKEN = 3


@pytest.mark.parametrize("how", ["command line", "service"])
def test_eeprom_stops_acknowledging_mid_write(make_board, board_kind, how):
    """The chip takes the first three 8-byte pages of the serial number's
    80-byte field and NAKs the fourth: boardtag says the write failed (status
    255 on the command line; "error" to the station, with the driver's
    ETIMEDOUT in the service's trace), the chip keeps those three pages and
    nothing after them, and once it takes writes again the same write goes
    through whole."""
    board = make_board(i2c=False, eth0=how == "service")
    tool = boardtag_build("native")
    field = SERIAL.encode().ljust(80, b"\0")
    board.eeprom.nak_after(PAGES_TAKEN)
    if how == "command line":
        assert run(board, tool, "sn", SERIAL) == (255, WRITE_FAILED)
    else:
        service = Service(board, tool).wait_listening()
        try:
            client = service.connect()
            assert client.ask(f"station01 sn {SERIAL}") == b"error"
            client.send("exit")
            status, out = service.finish()
        finally:
            service.stop()
        assert status == 0
        assert (WRITE_FAILED + b"error: wrtie serial number error, "
                + os.strerror(errno.ETIMEDOUT).encode() + b".\n") in out, out
    kept = PAGES_TAKEN * 8
    assert read_image(board) == field[:kept] + ERASED[kept:]
    board.eeprom.nak_after(None)
    assert run(board, tool, "sn", SERIAL)[0] == 80
    assert read_image(board) == field + ERASED[80:]
    where = how.replace(" ", "_")
    figures.record("test_board_faults",
                   **{f"faults.board_eeprom_nak_mid_write.{board_kind}.{where}.bytes_kept": kept})
