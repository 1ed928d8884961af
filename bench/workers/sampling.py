"""Sampling in the board with one implementation; prints a JSON object.

    sampling.py IMPL ADDR INTERVAL_US COUNT DEADLINE_S [memory]

It prints "ready" and waits for the host's line, runs, prints "done" and
waits for the next line, then prints the result.

IMPL: railmeter | smbus2 (a Python loop with smbus2's i2c_rdwr, paced with
time.sleep the way the railmeter sampler paces itself).  The result holds
the start stamp of every sample; with "memory" it holds instead the
resident memory before and after the run, and for railmeter the cost of
repeated get_data calls on the finished run.  "cpu" is the process's CPU
time and context switches over the run (see proto.usage_since); the
script's thread sleeps through railmeter's run, waking only to check it.  A memory run takes COUNT
samples or as many as fit in DEADLINE_S at the rate a short probe run
measured, whichever is fewer.
"""

import os
import sys
import time

from proto import Protocol, usage, usage_since, vm_rss_bytes

GET_DATA_REPEATS = 3


PROBE_SAMPLES = 2000


def railmeter_run(handle, interval_us, count, deadline, partial=False):
    """One run; returns the pinning failure's text, if any.  With partial,
    a run still going at the deadline is left running instead of failing."""
    note = None
    try:
        handle.start_sampling(interval_us, count)
    except Exception as exc:  # pinning to CPU 3 fails on smaller machines; the run goes on
        note = f"{type(exc).__name__}: {exc}"
    end = time.monotonic() + deadline
    # Sleep through the run's planned length, then check now and then: a
    # script waiting, not a busy loop, and little CPU beside the sampler's.
    time.sleep(min(deadline, count * interval_us / 1e6))
    while not handle.is_sampling_complete():
        if time.monotonic() > end:
            if partial:
                break
            raise SystemExit("railmeter run did not complete in time")
        time.sleep(0.005 if interval_us else 0.02)
    return note


def affordable(count, rate, deadline):
    return int(min(count, rate * deadline * 0.8))


def run_railmeter(addr, interval_us, count, deadline, memory):
    import railmeter
    handle = railmeter.I2CHandle(addr)
    if not memory:
        before = usage()
        note = railmeter_run(handle, interval_us, count, deadline)
        cpu = usage_since(before)
        return {"t": [t for _, t in handle.get_data()], "note": note, "cpu": cpu}
    railmeter_run(handle, 0, PROBE_SAMPLES, deadline)
    probe = handle.get_data()
    requested = count
    count = affordable(count, (len(probe) - 1) / (probe[-1][1] - probe[0][1]), deadline)
    del probe
    handle = railmeter.I2CHandle(addr)  # the probe's buffer goes with the old handle
    rss_before = vm_rss_bytes()
    # Should the bus slow down, the samples stored by the deadline are what
    # is measured (get_data may run during a run).
    note = railmeter_run(handle, 0, count, deadline * 1.5, partial=True)
    complete = handle.is_sampling_complete()
    rss_run = vm_rss_bytes()
    costs, lengths = [], []
    for i in range(GET_DATA_REPEATS):
        t0 = time.perf_counter()
        data = handle.get_data()
        costs.append(time.perf_counter() - t0)
        lengths.append(len(data))
        if i < GET_DATA_REPEATS - 1:
            del data
    rss_data = vm_rss_bytes()
    # n_run: the samples held when rss_run was read (the first get_data
    # follows at once); n: those of the list alive at rss_data.
    return {"n": len(data), "n_run": lengths[0], "lengths": lengths, "requested": requested,
            "complete": complete, "rss_before": rss_before, "rss_run": rss_run,
            "rss_data": rss_data, "get_data_s": costs, "note": note}


def run_smbus2(addr, interval_us, count, deadline, memory):
    from smbus2 import SMBus, i2c_msg
    interval = interval_us / 1e6
    data = []
    rss_before = vm_rss_bytes()
    end = time.monotonic() + deadline
    before = usage()
    with SMBus(3) as bus:
        for i in range(count):
            if memory and i % 1000 == 0 and time.monotonic() > end:
                break
            start = time.time()
            write = i2c_msg.write(addr, [1])
            read = i2c_msg.read(addr, 2)
            bus.i2c_rdwr(write, read)
            high, low = list(read)
            data.append((high << 8 | low, start))
            pause = interval - (time.time() - start)
            if 0 < pause < interval:
                time.sleep(pause)
    cpu = usage_since(before)
    if not memory:
        return {"t": [t for _, t in data], "note": None, "cpu": cpu}
    return {"n": len(data), "requested": count, "rss_before": rss_before, "rss_run": vm_rss_bytes(),
            "note": None}


def main():
    impl, addr, interval_us, count, deadline = sys.argv[1:6]
    memory = sys.argv[6:] == ["memory"]
    run = {"railmeter": run_railmeter, "smbus2": run_smbus2}[impl]
    proto = Protocol()
    proto.ready()
    proto.wait_dump(60.0)  # the host's "go"
    result = run(int(addr, 0), int(interval_us), int(count), float(deadline), memory)
    proto.done()
    proto.wait_dump(60.0)
    proto.result(result)
    os._exit(0)


if __name__ == "__main__":
    main()
