"""Sampling runs: counts, completion, values against the simulated waveform,
time stamps and intervals, and runs that end early or never start."""

import errno
import os

import pytest

from support.railmeter import assert_intervals, pinning_possible, register_reads

INA = 0x40
SHUNT = 1


def signed16(value):
    return value - 0x10000 if value & 0x8000 else value


@pytest.mark.fuse_only("the bus log")
@pytest.mark.parametrize("build", ["plain", "asan"])
def test_run_follows_the_waveform(make_board, run_scenario, build):
    interval_us, count = 3000, 150
    board = make_board(eth0=False)
    # Negative for the first half minute (raw values of 0x8000 and above),
    # however long a loaded machine takes to start the sanitizer build's
    # script; each 2.2 ms conversion still differs from the last.
    board.i2c.set_waveform(INA, "ramp", -32000, 1000)
    board.i2c.log(clear=True)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        before = h.is_sampling_complete()
        start(h, {interval_us}, {count})
        running = h.is_sampling_complete()
        done = wait_complete(h, 60)
        data = h.get_data()
        emit({{"before": before, "running": running, "done": done,
               "data": data, "again": h.get_data() == data}})
    """, asan=(build == "asan"))
    res = out.result
    assert res["before"] is False and res["running"] is False
    assert res["done"] is True and res["again"] is True
    data = res["data"]
    assert len(data) == count
    values = [v for v, _ in data]
    stamps = [t for _, t in data]
    assert all(isinstance(v, int) and 0 <= v <= 0xFFFF for v in values)
    assert all(v >= 0x8000 for v in values)

    # Each sample is the register read taken right after its stamp: the bus
    # saw exactly these reads, in this order.
    reads = register_reads(board, INA, SHUNT)
    assert [v for _, v in reads] == values

    assert_intervals(stamps, interval_us)

    # The read of sample i happens after its stamp and before the next one,
    # and returns the latest conversion the chip had completed by then (one
    # every 2.2 ms): never a newer one, never a stale one.
    ends = stamps[1:] + [stamps[-1] + 1.0]
    conversions = board.i2c.conversions(INA, stamps[0] - 0.01, ends[-1])
    for (t, value), start, end in zip(reads, stamps, ends):
        assert start - 1e-6 <= t <= end
        done = [c for c in conversions if c["end"] <= t + 1e-6]
        latest = {done[-1]["shunt"]} | ({done[-2]["shunt"]} if done[-1]["end"] > t - 1e-6 else set())
        assert value in latest


@pytest.mark.parametrize("interval_us", [0, -1, -2**31])
def test_interval_of_zero_or_less_never_sleeps(make_board, run_scenario, interval_us):
    # A sleep computed from such an interval would never end within the wait.
    count = 400
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", 1234)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        start(h, {interval_us}, {count})
        done = wait_complete(h, 60)
        data = h.get_data()
        emit({{"done": done, "values": [v for v, _ in data],
               "stamps": [t for _, t in data]}})
    """)
    res = out.result
    assert res["done"] is True
    assert res["values"] == [1234] * count
    stamps = res["stamps"]
    assert stamps == sorted(stamps)
    assert len(register_reads(board, INA, SHUNT)) == count


@pytest.mark.kernel
def test_empty_and_refused_runs(make_board, run_scenario):
    board = make_board(eth0=False)
    out = run_scenario(board, f"""
        def refusal(*args):
            try:
                start(h, *args)
                return None
            except Exception as e:
                return [type(e).__name__, str(e)]
        h = railmeter.I2CHandle({INA})
        steps = {{}}
        steps["fresh"] = [h.is_sampling_complete(), h.get_data()]
        steps["negative_first"] = [refusal(100, -1), h.is_sampling_complete(), h.get_data()]
        steps["empty"] = [refusal(100, 0), wait_complete(h, 10), h.get_data()]
        start(h, 0, 5)
        steps["five"] = [wait_complete(h, 10), len(h.get_data())]
        steps["negative_after_run"] = [refusal(100, -2**31), h.is_sampling_complete(),
                                       len(h.get_data())]
        steps["bad_args"] = [refusal("1", 2)[0], refusal(1, 2**31)[0], refusal(1)[0]]
        emit(steps)
    """)
    # A count no run can hold is refused before anything starts.
    def refused(count):
        return ["ValueError", f"sample_count {count} is outside 0 to 2147483647"]
    assert out.result == {
        "fresh": [False, []],
        # A refused start keeps the completion flag and the samples as they were.
        "negative_first": [refused(-1), False, []],
        "empty": [None, True, []],
        "five": [True, 5],
        "negative_after_run": [refused(-2**31), True, 5],
        "bad_args": ["TypeError", "ValueError", "TypeError"],
    }


@pytest.mark.kernel
def test_get_data_during_and_after_a_run(make_board, run_scenario):
    interval_us, count = 5000, 120
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "ramp", 0, 1000)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        start(h, {interval_us}, {count})
        time.sleep(0.2)
        mid = h.get_data()
        mid_done = h.is_sampling_complete()
        done = wait_complete(h, 60)
        emit({{"mid": mid, "mid_done": mid_done, "done": done,
               "full": h.get_data(), "again": h.get_data()}})
    """)
    res = out.result
    assert res["mid_done"] is False and res["done"] is True
    mid, full = res["mid"], res["full"]
    assert 0 < len(mid) < count
    assert len(full) == count
    assert full[:len(mid)] == mid
    assert res["again"] == full
    assert_intervals([t for _, t in full], interval_us)


def test_failed_reads_are_none_counted_and_the_run_goes_on(make_board, run_scenario):
    # A register that holds 0 and a read that failed are told apart.
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", 777)
    board.i2c.fail_transfers(3, "EIO")
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        before = h.failed_reads()
        start(h, 1000, 8)
        done = wait_complete(h, 30)
        first = [h.get_data(), h.failed_reads()]
        # A new run counts its own failures.
        start(h, 0, 2)
        wait_complete(h, 30)
        emit({{"done": done, "before": before, "data": first[0], "failed": first[1],
               "next": [h.failed_reads(), [v for v, _ in h.get_data()]]}})
    """)
    assert out.result["done"] is True
    assert (out.result["before"], out.result["failed"]) == (0, 3)
    assert out.result["next"] == [0, [777, 777]]
    data = out.result["data"]
    assert [v for v, _ in data] == [None, None, None, 777, 777, 777, 777, 777]
    stamps = [t for _, t in data]
    assert stamps == sorted(stamps) and stamps[0] > 1e9
    assert ("Failed to read from the i2c bus: " + os.strerror(errno.EIO) + "\n") * 3 \
        in out.stderr


# A timed run, and a capture of conversions 2.2 ms apart.
@pytest.mark.kernel
@pytest.mark.parametrize("start", ["start_sampling(20000, 10)", "start_capture(10)"])
def test_sampler_is_pinned_to_cpu3_or_reports_why_not(make_board, run_scenario, start):
    board = make_board(eth0=False)
    out = run_scenario(board, f"""
        import threading
        h = railmeter.I2CHandle({INA})
        main = threading.get_native_id()
        try:
            h.{start}
            err = None
        except OSError as e:
            err = [type(e).__name__, e.errno, e.strerror]
        sampler = [int(t) for t in os.listdir("/proc/self/task") if int(t) != main]
        cpus = sorted(os.sched_getaffinity(sampler[0])) if len(sampler) == 1 else None
        done = wait_complete(h, 30)
        emit({{"err": err, "cpus": cpus, "done": done, "count": len(h.get_data())}})
    """)
    res = out.result
    assert res["done"] is True and res["count"] == 10
    if pinning_possible(board):
        assert res["err"] is None
        assert res["cpus"] == [3]
        assert "pthread_setaffinity_np" not in out.stderr
    else:
        # Without CPU 3 the start says so; the run goes on unpinned.
        assert res["err"] == ["OSError", errno.EINVAL, os.strerror(errno.EINVAL)]
        assert out.stderr == f"pthread_setaffinity_np: {os.strerror(errno.EINVAL)}\n"


def test_short_runs_never_pin_the_starting_thread(make_board, run_scenario):
    # A sampler that ends before it is pinned must not get the pinning
    # applied to the script's own thread; a script thread confined to one CPU
    # makes that race likely.
    board = make_board(eth0=False, i2c=False)
    out = run_scenario(board, """
        h = railmeter.I2CHandle.__new__(railmeter.I2CHandle)
        own = {min(os.sched_getaffinity(0))}
        os.sched_setaffinity(0, own)
        changed = 0
        for _ in range(20000):
            start(h, 0, 0)
            if os.sched_getaffinity(0) != own:
                changed += 1
                os.sched_setaffinity(0, own)
        emit(changed)
    """)
    assert out.result == 0
