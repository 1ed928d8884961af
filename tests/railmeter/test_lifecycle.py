"""What a handle owns: its sampler thread, buffer and descriptor, and how a
new start, a new initialisation and the release end them. Also the module's
surface and a long run."""

import os
import signal
import textwrap
import time

import pytest

from support import paths
from support.gpio import wait_for
from support.railmeter import ALLOCATED, PRELUDE, register_reads, transfers

INA = 0x40
SHUNT = 1

BUILDS = pytest.mark.parametrize("build", ["plain", "asan"])

# start_ticking() starts a Python thread that notes the time every 5 ms; the
# function it returns stops the thread and hands back the times noted. A
# call that holds the interpreter lock leaves a gap in them.
TICKER = """
import threading

def start_ticking():
    ticks, stop = [], threading.Event()
    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)
    t = threading.Thread(target=tick)
    t.start()
    def stop_ticking():
        stop.set()
        t.join()
        return ticks
    return stop_ticking
"""


@pytest.mark.fuse_only("the bus log")
@BUILDS
def test_release_mid_run_joins_and_frees(make_board, run_scenario, build):
    interval_us, count = 300_000, 4_000_000  # a buffer of about 100 MB
    board = make_board(eth0=False)
    board.i2c.log(clear=True)
    out = run_scenario(board, ALLOCATED + textwrap.dedent(f"""
        h = railmeter.I2CHandle({INA})
        tasks, fds, mem = task_count(), fd_count(), allocated()
        start(h, {interval_us}, {count})
        time.sleep(0.05)  # the sampler now sleeps out its first cycle
        running = [task_count() - tasks, allocated() - mem]
        released_at = time.time()
        began = time.monotonic()
        del h
        took = time.monotonic() - began
        emit({{"running": running, "took": took, "released_at": released_at,
               "after": [tasks_left(tasks), fd_count() - fds, allocated() - mem]}})
    """), asan=(build == "asan"))
    res = out.result
    extra_tasks, grown = res["running"]
    assert extra_tasks == 1
    assert grown >= count * 16
    # The release waited for the sleeping sampler (about 0.25 s here), no
    # longer than the rest of its cycle, and left nothing behind.
    assert 0.1 <= res["took"] < 0.3 + 2.0
    assert res["after"][0] == 0 and res["after"][1] == -1
    assert res["after"][2] < count * 16 // 10
    # The woken sampler saw the stop request before another read.
    reads = register_reads(board, INA, SHUNT)
    assert len(reads) == 1 and reads[0][0] < res["released_at"]


@pytest.mark.fuse_only("the bus log")
@BUILDS
def test_new_start_ends_the_running_sampler_first(make_board, run_scenario, build):
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", 4321)
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        tasks = task_count()
        start(h, 100_000, 1000)
        # The first sample comes at once, but a loaded machine can hold the
        # new thread up for a while: wait for it, within a generous bound.
        until = time.monotonic() + 30
        while not (taken := len(h.get_data())) and time.monotonic() < until:
            time.sleep(0.001)
        first = [task_count() - tasks, taken]
        restarting, began = time.time(), time.monotonic()
        start(h, 1000, 10)
        took = time.monotonic() - began
        # The new run lasts far longer than the old thread stays listed.
        second = tasks_left(tasks + 1) + 1
        done = wait_complete(h, 30)
        data = h.get_data()
        emit({{"first": first, "second": second, "took": took, "done": done,
               "restarting": restarting, "data": data}})
    """, asan=(build == "asan"))
    res = out.result
    threads, taken = res["first"]
    assert threads == 1 and taken >= 1
    assert res["second"] == 1  # one sampler per handle, never two
    assert res["took"] < 0.1 + 2.0
    assert res["done"] is True
    data = res["data"]
    assert [v for v, _ in data] == [4321] * 10
    # The new run's records only, and no read of the old sampler (which was
    # sleeping out its first cycle) after the new start.
    stamps = [t for _, t in data]
    assert stamps == sorted(stamps) and stamps[0] > res["restarting"]
    late_reads = [t for t, _ in register_reads(board, INA, SHUNT) if t > res["restarting"]]
    assert len(late_reads) == 10


@pytest.mark.fuse_only("the bus log")
@BUILDS
def test_second_initialisation_replaces_the_descriptor(make_board, run_scenario, build):
    board = make_board(eth0=False, options={"ina226": "0x40,0x41"})
    board.i2c.set_waveform(0x40, "const", 40)
    board.i2c.set_waveform(0x41, "const", 41)
    board.i2c.log(clear=True)
    out = run_scenario(board, """
        h = railmeter.I2CHandle(0x40)
        fds = fd_count()
        start(h, 1_000_000, 1000)
        # The first sample is taken at once, the next a second later.
        while len(h.get_data()) < 1:
            time.sleep(0.001)
        h.__init__(0x41)
        reinit_at = time.time()
        # The old run has ended and its samples stay.
        kept = [h.is_sampling_complete(), h.get_data()]
        time.sleep(0.25)
        still = h.get_data()
        start(h, 0, 3)
        done = wait_complete(h, 30)
        emit({"fds": fd_count() - fds, "kept": kept, "still": still,
              "reinit_at": reinit_at, "done": done,
              "values": [v for v, _ in h.get_data()], "read": h.read_reg(1)})
    """, asan=(build == "asan"))
    res = out.result
    assert res["fds"] == 0
    complete, kept = res["kept"]
    assert complete is True and [v for v, _ in kept] == [40] and res["still"] == kept
    assert res["done"] is True and res["values"] == [41, 41, 41] and res["read"] == 41
    late = [msgs for t, msgs in transfers(board) if t > res["reinit_at"]]
    assert len(late) == 4
    assert {m[0] for msgs in late for m in msgs} == {0x41}


@pytest.mark.parametrize("waiter", ["del h", "h.start_sampling(0, 0)", "h.__init__(0x40)"],
                         ids=["release", "new-start", "initialisation"])
def test_joining_the_sampler_lets_other_threads_run(make_board, run_scenario, waiter):
    # The sampler sleeps through a 1.5 s interval; ending it waits for that
    # sleep. Meanwhile another Python thread keeps ticking: the wait does not
    # hold the interpreter lock.
    board = make_board(eth0=False)
    out = run_scenario(board, TICKER + textwrap.dedent(f"""
        h = railmeter.I2CHandle({INA})
        start(h, 1_500_000, 2)
        while len(h.get_data()) < 1:
            time.sleep(0.001)
        stop_ticking = start_ticking()
        time.sleep(0.05)
        began = time.monotonic()
        try:
            {waiter}
        except OSError:
            pass  # the new run could not be pinned
        ended = time.monotonic()
        during = [x for x in stop_ticking() if began <= x <= ended]
        emit({{"waited": ended - began, "ticks": len(during)}})
    """))
    res = out.result
    # The wait is the rest of the sampler's sleep; a thread held up by it
    # would tick not at all.
    assert res["waited"] > 0.5, res
    assert res["ticks"] > 20, res


def all_stopped(pid):
    """Whether every thread of process pid is stopped by a signal."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as f:
            states.append(f.read().rsplit(")", 1)[1].split()[0])
    return all(state == "T" for state in states)


@pytest.mark.fuse_only("the bus device is the board daemon's, which the test stops")
def test_opening_the_bus_lets_other_threads_run(make_board, start_script):
    # The board's daemon is stopped while the handle opens /dev/i2c-3, so the
    # open waits until the daemon goes on; meanwhile another Python thread
    # keeps ticking.
    board = make_board(eth0=False)
    s = start_script(board, PRELUDE + TICKER + textwrap.dedent(f"""
        stop_ticking = start_ticking()
        emit("ready")
        sys.stdin.readline()
        began = time.monotonic()
        h = railmeter.I2CHandle({INA})
        ended = time.monotonic()
        during = [x for x in stop_ticking() if began <= x <= ended]
        emit({{"waited": ended - began, "ticks": len(during), "id": h.read_reg(0xFE)}})
    """), kind="plain", subdirs=("railmeter",))
    s.wait_results(1)
    daemon = int(board.ctl("sim", "pid"))
    os.kill(daemon, signal.SIGSTOP)
    try:
        # Every thread of the daemon has stopped before the open is made.
        wait_for("the daemon stopped", lambda: all_stopped(daemon))
        s.send()
        # The script's clock starts when it has read the line, which a loaded
        # machine may delay: stopped for 2 s, it waits well over 0.5 s.
        time.sleep(2.0)
    finally:
        os.kill(daemon, signal.SIGCONT)
    res = s.finish(60).result
    assert res["waited"] > 0.5, res
    assert res["ticks"] > 20, res
    assert res["id"] == 0x5449


def test_module_surface(make_board, run_scenario):
    board = make_board(eth0=False, i2c=False)
    out = run_scenario(board, """
        try:
            class Sub(railmeter.I2CHandle):
                pass
            subclass = None
        except TypeError as e:
            subclass = type(e).__name__
        import inspect, pydoc
        T = railmeter.I2CHandle
        first = lambda doc: doc.split("\\n")[0]
        names = ("write_reg", "read_reg", "start_sampling", "is_sampling_complete", "get_data",
                 "failed_reads")
        text = pydoc.render_doc(railmeter, renderer=pydoc.plaintext)
        emit({"names": sorted(n for n in dir(railmeter) if not n.startswith("_")),
              "version": railmeter.__version__,
              "doc": first(railmeter.__doc__), "type": [T.__name__, first(T.__doc__)],
              "signature": str(inspect.signature(T)),
              "subclass": subclass,
              "methods": {n: [first(getattr(T, n).__doc__), str(inspect.signature(getattr(T, n)))]
                          for n in names},
              "help": [line.strip(" |") for line in text.splitlines()
                       if line.strip(" |").startswith(names) or "Raises" in line]})
    """)
    res = out.result
    help_lines = res.pop("help")
    assert res == {
        "names": ["I2CHandle"],
        "version": paths.project_version(),
        "doc": "INA226 I2C communication module",
        "type": ["I2CHandle", "I2C Device Handle"],
        "signature": "(address)",
        "subclass": "TypeError",
        "methods": {
            "write_reg": ["Write to an I2C register", "(self, reg, value, /)"],
            "read_reg": ["Read from an I2C register", "(self, reg, /)"],
            "start_sampling": ["Start sampling data at specified intervals",
                               "(self, sample_interval_us, sample_count, /)"],
            "is_sampling_complete": ["Check if sampling is complete", "(self, /)"],
            "get_data": ["Get sampled data with timestamps", "(self, /)"],
            "failed_reads": ["Count the failed reads of the latest run", "(self, /)"],
        },
    }
    # help() lists every method with its signature and what it raises.
    assert "write_reg(self, reg, value, /)" in help_lines
    assert "get_data(self, /)" in help_lines
    assert len([line for line in help_lines if "Raises" in line]) >= 4, help_lines


@pytest.mark.timeout(900)
@pytest.mark.long
def test_million_sample_run(make_board, run_scenario):
    count = 1_000_000
    # Count and order are what this checks: without wire time, not 2 minutes at 120 us a read.
    board = make_board(eth0=False, options={"i2c-timing": 0})
    board.i2c.set_waveform(INA, "const", -2)  # 0xFFFE
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        start(h, 0, {count})
        done = wait_complete(h, 800)
        data = h.get_data()
        stamps = [t for _, t in data]
        emit({{"done": done, "count": len(data),
               "values": sorted(set(v for v, _ in data)),
               "ordered": all(a <= b for a, b in zip(stamps, stamps[1:]))}})
    """, timeout=880)
    assert out.result == {"done": True, "count": count, "values": [0xFFFE], "ordered": True}
