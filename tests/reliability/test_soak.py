"""Long runs without growth: a pinwatch watcher taking a great many
callbacks, pinbus doing collection runs, railmeter doing sampling runs of
10,000 samples, and boardtag eth serving commands on one connection. The
process's resident size, open descriptors and threads are taken once the
first 1 % of the work is done (imports, first allocations and the
interpreter's own caches are behind it) and again at the end; the end may
exceed the start by the allowances below, and no more. For the modules the
C allocator's bytes in use and the interpreter's allocated blocks are taken
too: they tell a leak of a few bytes per operation, which the resident
size, moving by whole pages, cannot.

REL_SOAK=full runs the full sizes (1,000,000 callbacks, 1,000 runs each,
100,000 commands); the suite runs smaller ones, as the full ones take
minutes each. The bus and write-cycle times of the simulated board are off:
the runs count, they do not time."""

import os
import textwrap
import time

import pytest

from boardsim.errors import SimError
from support import figures
from support.boardtag import session_command
from support.railmeter import ALLOCATED

FULL = os.environ.get("REL_SOAK") == "full"
SIZES = {
    "callbacks": 1_000_000 if FULL else 100_000,
    "collection_runs": 1000,
    "sampling_runs": 1000 if FULL else 60,
    "commands": 100_000 if FULL else 10_000,
}
SAMPLES = 10_000
STAMPS_PER_RUN = 10
# Resident size may move by a few pages as the allocator's free lists and
# the interpreter's small-object arenas settle; a leak of one object or one
# buffer per callback, run or command would be megabytes at these sizes.
RSS_ALLOWANCE_KIB = {"modules": 1024, "service": 64}
# Per operation (callback, collection run, sampling run): the C allocator's
# bytes in use may grow by HEAP_BYTES_PER_OP, the interpreter's allocated
# blocks by PY_BLOCKS_PER_OP. A leak of 100 bytes per operation, or of one
# object per operation, exceeds either at the suite's sizes.
HEAP_BYTES_PER_OP = 20
PY_BLOCKS_PER_OP = 0.2
# How long the work may take at most: the full sizes take a few minutes on
# a loaded machine; a run that stops making progress fails instead of
# hanging the suite.
WORK_TIMEOUT = 1800 if FULL else 600
FAST_BUS = {"i2c-timing": "0", "eeprom-timing": "0"}
# At the full sizes they are tests of minutes: they start first.
SOAK = pytest.mark.long if FULL else pytest.mark.soak

# measure() -> [resident KiB, open descriptors, threads, C heap bytes in
# use, the interpreter's allocated blocks] of the script itself, after a
# collection, so that garbage waiting for one is not counted.
MEASURE = textwrap.indent(ALLOCATED, " " * 8) + """
        import gc
        def measure():
            gc.collect()
            with open("/proc/self/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            return [rss, len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")),
                    allocated(), sys.getallocatedblocks()]
"""


def process_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f)
    return [int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")),
            int(status["Threads"])]


def check_growth(name, start, end, allowance_kib, size, seconds, ops=None):
    """start, end: [rss KiB, fds, threads], and for the modules, which do
    ops operations in between, [..., heap bytes, interpreter blocks]."""
    growth = [e - s for s, e in zip(start, end)]
    figures.record("test_soak", **{f"soak.{name}.size": figures.Set(size),
                                   f"soak.{name}.seconds": round(seconds, 1),
                                   f"soak.{name}.rss_kib": f"{start[0]} -> {end[0]}",
                                   f"soak.{name}.fds": f"{start[1]} -> {end[1]}",
                                   f"soak.{name}.threads": f"{start[2]} -> {end[2]}"})
    assert growth[0] <= allowance_kib, (name, start, end)
    assert growth[1:3] == [0, 0], (name, start, end)
    if ops is not None:
        figures.record("test_soak", **{
            f"soak.{name}.heap_bytes_per_op": round(growth[3] / ops, 2),
            f"soak.{name}.py_blocks_per_op": round(growth[4] / ops, 3)})
        assert growth[3] <= HEAP_BYTES_PER_OP * ops, (name, "heap bytes", start, end, ops)
        assert growth[4] <= PY_BLOCKS_PER_OP * ops, (name, "interpreter blocks", start, end, ops)


LINE = 120
TRAIN_TOGGLES = 2_000_000


def soak_on_edges(make_board, module_scenario, module, body, period_us):
    """Runs the scenario body (it emits once ready, waits for go, emits its
    figures) with edges on LINE until it has; returns the figures."""
    board = make_board(eth0=False, i2c=False)
    s = module_scenario(board, MEASURE + body, "plain", module=module)
    s.wait_results(1)
    board.gpio.edge_train(LINE, TRAIN_TOGGLES, period_us)
    s.send()
    deadline = time.monotonic() + WORK_TIMEOUT + 60
    while True:
        try:
            res = s.wait_results(2, timeout=2)[1]
            break
        except AssertionError:
            assert time.monotonic() < deadline and s.proc.poll() is None, s.report()
        # One train's toggles may run out before the work is done: a new one
        # is refused while the last still runs. (Its status would carry
        # every toggle's time.)
        try:
            board.gpio.edge_train(LINE, TRAIN_TOGGLES, period_us)
        except SimError:
            pass
    s.finish(timeout=120)
    return res


@SOAK
@pytest.mark.timeout(WORK_TIMEOUT + 300)
def test_watcher_takes_callbacks_without_growth(make_board, module_scenario):
    target = SIZES["callbacks"]
    # Edges faster than the watcher takes them: every wake-up finds one.
    res = soak_on_edges(make_board, module_scenario, "pinwatch", f"""
        import pinwatch, threading
        calls = [0]
        warm, done = threading.Event(), threading.Event()
        def count(value):
            calls[0] += 1
            if calls[0] == {target // 100}:
                warm.set()
            elif calls[0] == {target}:
                done.set()
        g = pinwatch.GPIO("{LINE}", "both", count)
        g.wait_interrupt()
        emit("waiting")
        go()
        warm.wait({WORK_TIMEOUT})
        start, t0 = measure(), time.monotonic()
        done.wait({WORK_TIMEOUT})
        emit({{"calls": calls[0], "start": start, "end": measure(),
               "seconds": time.monotonic() - t0}})
        del g
    """, period_us=5)
    assert res["calls"] >= target
    check_growth("pinwatch_callbacks", res["start"], res["end"], RSS_ALLOWANCE_KIB["modules"],
                 res["calls"], res["seconds"], ops=target - target // 100)


@SOAK
@pytest.mark.timeout(WORK_TIMEOUT + 300)
def test_collection_runs_without_growth(make_board, module_scenario):
    runs = SIZES["collection_runs"]
    res = soak_on_edges(make_board, module_scenario, "pinbus", f"""
        import pinbus
        firsts = [0]
        def first(data):
            firsts[0] += 1
        pinbus.set_callback(first)
        pinbus.init_pinwatch("{LINE}", "both")
        pinbus.wait_interrupt("{LINE}", "{STAMPS_PER_RUN}")
        emit("waiting")
        go()
        full = 0
        deadline = time.monotonic() + {WORK_TIMEOUT}
        for run in range({runs}):
            if run == {runs // 100}:
                start, t0 = measure(), time.monotonic()
            pinbus.set_collect_flag()
            # The run's first edge calls back; until then the count is the
            # previous run's. Reading the stamps clears them, not the count.
            while firsts[0] <= run and time.monotonic() < deadline:
                time.sleep(0.0002)
            while len(pinbus.get_timestamps() or []) < {STAMPS_PER_RUN} and time.monotonic() < deadline:
                time.sleep(0.0002)
            full += 1
        emit({{"runs": full, "firsts": firsts[0], "start": start, "end": measure(),
               "seconds": time.monotonic() - t0, "late": time.monotonic() > deadline}})
        pinbus.stop_isr_thread()
    """, period_us=100)
    assert (res["runs"], res["firsts"], res["late"]) == (runs, runs, False)
    check_growth("pinbus_collection_runs", res["start"], res["end"],
                 RSS_ALLOWANCE_KIB["modules"], runs, res["seconds"], ops=runs - runs // 100)


@SOAK
@pytest.mark.timeout(WORK_TIMEOUT + 300)
def test_sampling_runs_without_growth(make_board, module_scenario):
    board = make_board(eth0=False, options=FAST_BUS)
    board.i2c.set_waveform(0x40, "sine", 2000, 1500, 20)
    runs = SIZES["sampling_runs"]
    s = module_scenario(board, MEASURE + f"""
        import railmeter
        h = railmeter.I2CHandle(0x40)
        complete = 0
        start, t0 = None, time.monotonic()
        deadline = time.monotonic() + {WORK_TIMEOUT}
        for run in range({runs}):
            if run == max(1, {runs // 100}):
                start, t0 = measure(), time.monotonic()
            try:
                h.start_sampling(0, {SAMPLES})
            except OSError:
                pass  # fewer than four CPUs: the run goes on unpinned
            while not h.is_sampling_complete() and time.monotonic() < deadline:
                time.sleep(0.001)
            complete += len(h.get_data()) == {SAMPLES}
        emit({{"complete": complete, "start": start, "end": measure(),
               "seconds": time.monotonic() - t0}})
    """, "plain", module="railmeter", subdir="railmeter")
    res = s.wait_results(1, timeout=WORK_TIMEOUT + 60)[0]
    s.finish(timeout=120)
    assert res["complete"] == runs
    check_growth("railmeter_sampling_runs", res["start"], res["end"],
                 RSS_ALLOWANCE_KIB["modules"], f"{runs} x {SAMPLES}", res["seconds"],
                 ops=runs - max(1, runs // 100))


@SOAK
@pytest.mark.timeout(WORK_TIMEOUT + 300)
def test_service_serves_commands_without_growth(make_board, native_tool, logged_service):
    board = make_board(options=FAST_BUS)
    service = logged_service(board, native_tool)
    pid = service.proc.command_pid()
    client = service.connect()
    commands = SIZES["commands"]
    deadline = time.monotonic() + WORK_TIMEOUT
    for i in range(commands):
        if i == commands // 100:
            start, t0 = process_figures(pid), time.monotonic()
        text, reply = session_command(i)
        assert client.ask(text) == reply, (i, text)
        assert time.monotonic() < deadline, f"{i} commands in {WORK_TIMEOUT} s"
    end, seconds = process_figures(pid), time.monotonic() - t0
    client.send("exit")
    assert service.finish()[0] == 0
    check_growth("boardtag_commands", start, end, RSS_ALLOWANCE_KIB["service"], commands, seconds)
