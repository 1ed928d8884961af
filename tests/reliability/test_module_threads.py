"""The threaded modules under stress, with the plain build, AddressSanitizer
plus UndefinedBehaviorSanitizer, and ThreadSanitizer: pinbus watchers racing
get_timestamps, set_collect_flag and set_callback, and watchers started after
a stop; pinwatch objects made and destroyed while their watchers
take edges; railmeter get_data and register calls racing the
sampler, and 1000 handles released in the middle of their runs; get_data
racing new starts from another thread, through finalizers that let that
thread run; captures raced by get_data and get_bus_data, restarted and
dropped while asleep.

Every scenario is bounded in time (REL_STRESS_SECONDS for longer local runs)
and ends with only the interpreter's own thread left."""

import os
import textwrap

import pytest

from support import figures
from support.railmeter import PRELUDE as RAILMETER_PRELUDE

STRESS_SECONDS = float(os.environ.get("REL_STRESS_SECONDS", "6"))
BUILDS = pytest.mark.parametrize("kind", ["plain", "asan", "tsan"])

# wait_threads() -> how many threads beyond the interpreter's own are left
# once they have had the time to end; the TSan runtime keeps one of its own.
WAIT_THREADS = """
        IDLE = 1 + ("libtsan" in os.environ.get("LD_PRELOAD", ""))
        def wait_threads(timeout=60):
            deadline = time.monotonic() + timeout
            while len(os.listdir("/proc/self/task")) > IDLE and time.monotonic() < deadline:
                time.sleep(0.01)
            return len(os.listdir("/proc/self/task")) - IDLE
"""

# Two watchers share a line: the first to end unexports it, and the kernel
# never wakes a poll on a removed value file; the stop wakes both all the
# same.
PINBUS_LINES = [41, 41, 43]
PINBUS_RACE = WAIT_THREADS + f"""
        import pinbus
        LINES = [str(n) for n in {PINBUS_LINES}]
        LINE = LINES[0]
        calls = [0, 0]
        def first(data):
            calls[0] += 1
        def second(data):
            calls[1] += 1
        pinbus.set_callback(first)
        for line in sorted(set(LINES)):
            pinbus.init_pinwatch(line, "both")
        for line, count in zip(LINES, ("40", "1", "2000")):
            pinbus.wait_interrupt(line, count)
        go()
        lists = longest = rounds = 0
        deadline = time.monotonic() + {STRESS_SECONDS}
        while time.monotonic() < deadline:
            pinbus.set_collect_flag()
            got = pinbus.get_timestamps()
            if got:
                lists += 1
                longest = max(longest, len(got))
            if rounds % 40 == 0:
                pinbus.set_callback(second if rounds % 80 else first)
            rounds += 1
            time.sleep(0.0005)
        pinbus.stop_isr_thread()
        # Every watcher ends at once, also the one whose line its sibling
        # unexported.
        stopped = wait_threads(timeout=10)
        late = []
        for _ in range(5):
            pinbus.init_pinwatch(LINE, "both")
            pinbus.wait_interrupt(LINE, "10")
            late.append(wait_threads())
        emit({{"lists": lists, "longest": longest, "calls": calls, "stopped": stopped,
               "late": late, "exported": [os.path.exists(f"/sys/class/gpio/gpio{{n}}") for n in LINES]}})
"""


@BUILDS
@pytest.mark.timeout(400)
def test_pinbus_watchers_race_the_script(make_board, module_scenario, kind):
    board = make_board(eth0=False, i2c=False)
    s = module_scenario(board, PINBUS_RACE, kind)
    for line in sorted(set(PINBUS_LINES)):
        board.gpio.edge_train(line, 10_000_000, 400)
    s.send()
    out = s.finish(timeout=STRESS_SECONDS + 240)
    res = out.result
    assert res["lists"] > 0 and 0 < res["longest"] <= 1000
    assert sum(res["calls"]) > 0
    # The three watchers ended after the stop, and every watcher started
    # after it ended at once, unexporting its line.
    assert res["stopped"] == 0
    assert res["late"] == [0] * 5
    assert res["exported"] == [False] * len(PINBUS_LINES)
    assert out.stdout.count("enter isr threading\n") == 3 + 5
    assert "callback failed!" not in out.stdout
    figures.record("test_module_threads", **{f"pinbus.race.{kind}.stamp_lists": res["lists"]})


CHURN_LINES = list(range(80, 88))
PINWATCH_CHURN = WAIT_THREADS + f"""
        import gc, pinwatch
        LINES = {CHURN_LINES}
        calls = [0]
        def count(value):
            calls[0] += 1
        # Each line carries one object at a time; a destroyed object's
        # watchers end at once, and the line's next object exports it again
        # a few sweeps later.
        slots = {{n: [None, 0] for n in LINES}}  # object, sweeps to rest
        made = refused = 0
        go()
        deadline = time.monotonic() + {STRESS_SECONDS}
        while time.monotonic() < deadline:
            for n in LINES:
                slot = slots[n]
                if slot[1] > 0:
                    slot[1] -= 1
                elif slot[0] is not None:
                    slot[:] = [None, 3]        # destroyed under its watchers
                else:
                    try:
                        g = pinwatch.GPIO(str(n), "both", count if made % 4 else None)
                    except OSError:
                        # The last object's watcher unexported the line
                        # between this one's export and its direction.
                        refused += 1
                        continue
                    g.wait_interrupt()
                    if made % 2:
                        g.wait_interrupt()
                    slot[:] = [g, made % 5]
                    made += 1
                    del g
            time.sleep(0.002)
        # The loop's own name holds the last slot, and with it an object.
        del slot
        slots.clear()
        gc.collect()
        # Every watcher ends as its object goes, whatever its line does: also
        # one that opened its line just after another one's end had
        # unexported it and a new object exported it again.
        emit({{"made": made, "refused": refused, "calls": calls[0],
               "threads": wait_threads(timeout=10)}})
"""


@BUILDS
@pytest.mark.timeout(400)
def test_pinwatch_objects_churn_under_their_watchers(make_board, module_scenario, kind):
    board = make_board(eth0=False, i2c=False)
    s = module_scenario(board, PINWATCH_CHURN, kind, module="pinwatch")
    for n in CHURN_LINES:
        board.gpio.edge_train(n, 10_000_000, 1000)
    s.send()
    out = s.finish(timeout=STRESS_SECONDS + 240)
    res = out.result
    assert res["made"] > len(CHURN_LINES) and res["calls"] > 0 and res["refused"] < res["made"]
    assert res["threads"] == 0
    assert "Failed to wait for interrupt" not in out.stderr
    figures.record("test_module_threads", **{f"pinwatch.churn.{kind}.objects": res["made"]})


INA = 0x40
RAILMETER_RACE = WAIT_THREADS + f"""
        import railmeter
        h = railmeter.I2CHandle({INA})
        go()
        runs = polls = grew = 0
        problems = []
        deadline = time.monotonic() + {STRESS_SECONDS}
        while time.monotonic() < deadline:
            start(h, 0 if runs % 2 else 200, 3000)
            runs += 1
            seen = []
            while not h.is_sampling_complete() and time.monotonic() < deadline + 30:
                data = h.get_data()
                polls += 1
                # Each list is the one before and more: records are whole
                # before they are counted.
                if data[:len(seen)] != seen or any(v != 1234 for v, _ in data):
                    problems.append([len(seen), len(data)])
                grew += len(data) > len(seen)
                seen = data
                if polls % 16 == 0:
                    h.read_reg(0xFE)
            if len(h.get_data()) != 3000:
                problems.append(["short", len(h.get_data())])
        # Handles dropped while their samplers run.
        for i in range(50):
            other = railmeter.I2CHandle({INA})
            start(other, i % 3 * 100, 100000)
            del other
        emit({{"runs": runs, "polls": polls, "grew": grew, "problems": problems[:5],
               "threads": wait_threads(timeout=10), "h": h.is_sampling_complete()}})
"""


def railmeter_race(make_board, module_scenario, kind, body, **board_options):
    """Runs a railmeter race script to its end on a fresh board whose
    INA226 reads a constant 1234; its result, once it reported no problem
    and left no thread behind."""
    board = make_board(eth0=False, **board_options)
    board.i2c.set_waveform(INA, "const", 1234)
    s = module_scenario(board, RAILMETER_PRELUDE + textwrap.dedent(body), kind,
                        module="railmeter", subdir="railmeter")
    s.send()
    res = s.finish(timeout=STRESS_SECONDS + 240).result
    assert res["problems"] == []
    assert res["threads"] == 0
    return res


@BUILDS
@pytest.mark.timeout(400)
def test_railmeter_get_data_races_the_sampler(make_board, module_scenario, kind):
    res = railmeter_race(make_board, module_scenario, kind, RAILMETER_RACE)
    assert res["runs"] >= 1 and res["grew"] > 0
    figures.record("test_module_threads", **{f"railmeter.race.{kind}.get_data_calls": res["polls"]})


# One thread builds lists while the other starts run after run, each start
# freeing the buffer of the run before, once that run is complete. Garbage
# with a finalizer that sleeps (and so lets the other thread run) is
# collected while get_data makes its objects (more tuples than the
# interpreter keeps for reuse, so that making them counts towards a
# collection): the restart then happens in the middle of a get_data. The bus
# has no wire time, so that runs are short. The runs are timed runs, or
# captures of every conversion with their bus voltages, whose get_bus_data
# is raced the same way.
# Records per run: a capture's runs are shorter (280 us a record), so that a
# long finalizer sleep lets a new run store more than a get_data had copied.
RESTART_COUNT = {"timed": 3000, "capture": 300}
RAILMETER_RESTART = WAIT_THREADS + f"""
        import bisect, gc, threading, railmeter
        h = railmeter.I2CHandle({INA})
        if CAPTURE:
            h.write_reg(0, 0x4007)  # 140 us conversions: a 280 us cycle
            def start(handle, _interval_us, count):
                try:
                    handle.start_capture(count, bus_voltage=True)
                except OSError:
                    pass  # fewer than four CPUs: unpinned
        # When each run was started: every run is complete before the next
        # starts, so all of a run's stamps lie between its start and the next.
        starts = [time.time()]
        start(h, 0, COUNT)
        wait_complete(h, 30)
        stop = threading.Event()
        finalized = [0]

        class Litter:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                finalized[0] += 1
                # Now and then long enough for a new run to store more
                # records than a get_data had copied of the one before.
                time.sleep(0.1 if finalized[0] % 64 == 0 else 0.0002)
                if not stop.is_set():
                    Litter()

        gc.set_threshold(50)
        for _ in range(4):
            Litter()
        restarts = [0]
        def restart():
            while not stop.is_set():
                starts.append(time.time())
                start(h, 0, COUNT)
                restarts[0] += 1
                wait_complete(h, 30)
        t = threading.Thread(target=restart)
        go()
        t.start()
        lists = 0
        problems = []
        deadline = time.monotonic() + {STRESS_SECONDS}
        while time.monotonic() < deadline:
            data = h.get_data()
            lists += 1
            times = [s for _, s in data]
            # One run's records, whole and in order.
            if len(data) > COUNT or any(v != 1234 for v, _ in data) \
                    or times != sorted(times):
                problems.append(len(data))
            if times:
                run = bisect.bisect_right(starts, times[0]) - 1
                if run + 1 < len(starts) and times[-1] >= starts[run + 1]:
                    problems.append(["two runs", len(data)])
            if CAPTURE:
                buses = h.get_bus_data()
                if len(buses) > COUNT or any(b != 0x0FA0 for b in buses):
                    problems.append(["bus", len(buses)])
        stop.set()
        t.join()
        gc.set_threshold(700)
        gc.collect()
        del h
        emit({{"lists": lists, "restarts": restarts[0], "finalized": finalized[0],
               "problems": problems[:5], "threads": wait_threads(timeout=10)}})
"""


@BUILDS
@pytest.mark.timeout(400)
@pytest.mark.parametrize("runs", ["timed", "capture"])
def test_railmeter_get_data_races_a_restart(make_board, module_scenario, kind, runs):
    res = railmeter_race(make_board, module_scenario, kind,
                         f"        CAPTURE = {runs == 'capture'}\n"
                         f"        COUNT = {RESTART_COUNT[runs]}\n" + RAILMETER_RESTART,
                         options={"i2c-timing": "0"})
    assert res["lists"] > 10 and res["restarts"] >= 3 and res["finalized"] > 10, res
    figure = "restart" if runs == "timed" else "capture_restart"
    figures.record("test_module_threads",
                   **{f"railmeter.{figure}.{kind}.get_data_calls": res["lists"]})


# Captures of every conversion, with the bus voltage every other run.
CAPTURE_RACE = WAIT_THREADS + f"""
        import railmeter
        def capture(handle, count, bus):
            try:
                handle.start_capture(count, bus_voltage=bus)
            except OSError:
                pass  # fewer than four CPUs: unpinned
        h = railmeter.I2CHandle({INA})
        h.write_reg(0, 0x4007)  # 140 us conversions: a 280 us cycle
        go()
        runs = polls = 0
        problems = []
        deadline = time.monotonic() + {STRESS_SECONDS}
        while time.monotonic() < deadline:
            bus = runs % 2 == 0
            capture(h, 500, bus)
            runs += 1
            seen = []
            while not h.is_sampling_complete() and time.monotonic() < deadline + 30:
                data, buses = h.get_data(), h.get_bus_data()
                polls += 1
                # Each list is the one before and more, and the bus voltages
                # keep up with the samples they belong to.
                if data[:len(seen)] != seen or any(v != 1234 for v, _ in data):
                    problems.append([len(seen), len(data)])
                if bus and (len(buses) < len(data) or any(b != 0x0FA0 for b in buses)):
                    problems.append(["bus", len(data), len(buses)])
                seen = data
            if len(h.get_data()) != 500 or h.failed_reads():
                problems.append(["short", len(h.get_data()), h.failed_reads()])
        # Captures dropped, or started again, while they sleep towards the
        # next of 16.9 s conversions.
        for i in range(20):
            other = railmeter.I2CHandle({INA})
            other.write_reg(0, 0x4FFF)
            capture(other, 10, i % 2 == 0)
            if i % 3 == 0:
                capture(other, 10, False)
            del other
        emit({{"runs": runs, "polls": polls, "problems": problems[:5],
               "threads": wait_threads(timeout=10)}})
"""


@BUILDS
@pytest.mark.timeout(400)
def test_railmeter_capture_races_the_script(make_board, module_scenario, kind):
    res = railmeter_race(make_board, module_scenario, kind, CAPTURE_RACE)
    assert res["runs"] >= 1 and res["polls"] > 0
