"""Captures: every conversion the chip completes stored once, at the chip's
rate, with the bus voltage if asked; the sampler's rules (CPU 3, no
interpreter lock, a prompt end at the release); failed reads."""

import bisect

import pytest

from support.railmeter import transfers

INA = 0x40
CONFIG, SHUNT, BUS, MASK_ENABLE = 0, 1, 2, 6


def config(averages_code, bus_code, shunt_code, mode):
    return 0x4000 | averages_code << 9 | bus_code << 6 | shunt_code << 3 | mode


# (configuration, cycle in seconds, conversions, bus voltage read). The
# cycles leave a loaded machine's scheduler room; bench/ measures the
# shortest ones.
CASES = {
    "1.1ms-both-with-bus": (config(0, 4, 4, 7), 2.2e-3, 400, True),
    "588us-shunt-only": (config(0, 0, 3, 5), 588e-6, 600, False),
}

# The script's own thread keeps the interpreter lock for up to a second at a
# time while the capture runs: a sampler that needed it would fall cycles
# behind.
CAPTURE = """
    h = railmeter.I2CHandle({ina})
    h.write_reg({config_reg}, {config})
    sys.setswitchinterval(1.0)
    start_at = time.time()
    try:
        h.start_capture({count}, bus_voltage={bus})
    except OSError:
        pass
    spins = 0
    deadline = time.monotonic() + 60
    while not h.is_sampling_complete() and time.monotonic() < deadline:
        spins += 1
    sys.setswitchinterval(0.005)
    emit({{"start": start_at, "done": h.is_sampling_complete(), "data": h.get_data(),
           "bus": h.get_bus_data(), "failed": h.failed_reads(), "spins": spins}})
"""


def signed16(value):
    return value - 0x10000 if value & 0x8000 else value


def run_capture(board, run_scenario, case):
    cfg, cycle, count, bus = CASES[case]
    board.i2c.set_reg(INA, BUS, 0x2ee0)  # 15 V on the rail
    # A new value in every conversion: the ramp climbs 1.5 LSB or more a
    # cycle, and stays below full scale for 25 s however late the script starts.
    board.i2c.set_waveform(INA, "ramp", -32000, 1.5 / 588e-6)
    out = run_scenario(board, CAPTURE.format(ina=INA, config_reg=CONFIG, config=cfg, count=count,
                                         bus=bus))
    res = out.result
    assert res["done"] is True and res["failed"] == 0 and res["spins"] > 0
    data = res["data"]
    assert len(data) == count
    assert len(res["bus"]) == (count if bus else 0)
    return cycle, bus, res


def reads_of(msgs):
    """{register: value} of a transfer's pointer-write and read pairs."""
    return {w[3][0]: int.from_bytes(r[3], "big") for w, r in zip(msgs[::2], msgs[1::2])
            if w[1] == 0 and len(w[3]) == 1 and r[1] == 1 and len(r[3]) == 2}


@pytest.mark.kernel
@pytest.mark.parametrize("case", sorted(CASES))
def test_no_conversion_is_stored_twice(make_board, run_scenario, case):
    board = make_board(eth0=False)
    cycle, bus, res = run_capture(board, run_scenario, case)
    data = res["data"]
    values = [signed16(s[0]) for s in data]
    stamps = [s[1] for s in data]
    # The ramp rises in every conversion: a repeat would show as a value
    # that did not rise, or as a rate above the chip's.
    assert all(b > a for a, b in zip(values, values[1:]))
    assert (len(data) - 1) / (stamps[-1] - stamps[0]) <= 1.01 / cycle
    assert stamps[0] >= res["start"]
    if bus:
        assert set(res["bus"]) == {0x2ee0}


@pytest.mark.fuse_only("the chip's record of its conversions and the bus log")
@pytest.mark.parametrize("case", sorted(CASES))
def test_captured_values_are_the_chips_conversions(make_board, run_scenario, case):
    # With the bus at its board speed (a register read takes about 120 us),
    # each stored value is the conversion the chip had completed when the
    # poll that found its flag read it, and a conversion is left out only
    # when no poll came in its whole cycle (the sampler held up by a loaded
    # machine), never otherwise.
    board = make_board(eth0=False)
    board.i2c.log(clear=True)
    cycle, bus, res = run_capture(board, run_scenario, case)
    data = res["data"]
    log = [(t, reads_of(msgs)) for t, msgs in transfers(board, INA)]
    polls = [(t, regs) for t, regs in log if MASK_ENABLE in regs and SHUNT in regs]
    found = [(t, regs) for t, regs in polls if regs[MASK_ENABLE] & 0x0008]
    assert [regs[SHUNT] for _, regs in found] == [s[0] for s in data]
    if bus:
        assert [regs[BUS] for _, regs in found] == res["bus"]

    conversions = board.i2c.conversions(INA, res["start"], found[-1][0] + 0.1)
    ends = [c["end"] for c in conversions]
    stored = []
    for (t, regs), sample in zip(found, data):
        assert sample[1] <= t + 1e-6  # stamped just before the transfer
        # The log's times are rounded to the microsecond.
        latest = bisect.bisect_right(ends, t + 1e-6) - 1
        if conversions[latest]["shunt"] != regs[SHUNT] and ends[latest] > t - 1e-6:
            latest -= 1
        assert conversions[latest]["shunt"] == regs[SHUNT]
        stored.append(latest)
    assert stored == sorted(set(stored))
    # A poll within a microsecond of a cycle's end proves nothing either way.
    for k in set(range(stored[0], stored[-1])) - set(stored):
        assert not any(ends[k] + 1e-6 <= t < ends[k + 1] - 1e-6 for t, _ in polls), \
            f"conversion {k} was polled in its cycle but not stored"


@pytest.mark.kernel
def test_release_ends_a_capture_at_once(make_board, run_scenario):
    # Averaging 1024 conversions of 8.244 ms each: the next result is 16.9 s
    # away, and the sampler sleeps towards it.
    board = make_board(eth0=False)
    out = run_scenario(board, f"""
        h = railmeter.I2CHandle({INA})
        h.write_reg({CONFIG}, {config(7, 7, 7, 7)})
        tasks = task_count()
        try:
            h.start_capture(10)
        except OSError:
            pass
        time.sleep(0.3)
        running = [task_count() - tasks, len(h.get_data()), h.is_sampling_complete()]
        began = time.monotonic()
        del h
        took = time.monotonic() - began
        emit({{"running": running, "took": took, "after": tasks_left(tasks)}})
    """)
    res = out.result
    assert res["running"] == [1, 0, False]
    assert res["took"] < 1.0  # generous: the wake-up is immediate
    assert res["after"] == 0


@pytest.mark.fuse_only("failing transfers on demand")
def test_failed_reads_are_counted_and_failed_polls_leave_gaps(make_board, run_scenario):
    # The first four transfers fail: the configuration read, the read that
    # clears an old flag, and the first two polls, which leave a gap each
    # (a conversion may have been missed there).
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "const", 555)
    board.i2c.fail_transfers(4, "EIO")
    out = run_scenario(board, """
        h = railmeter.I2CHandle(0x40)
        try:
            h.start_capture(6, bus_voltage=True)
        except OSError:
            pass
        done = wait_complete(h, 30)
        emit({"done": done, "data": h.get_data(), "failed": h.failed_reads(),
              "bus": h.get_bus_data()})
    """)
    res = out.result
    assert res["done"] is True and res["failed"] == 4
    assert [v for v, _ in res["data"]] == [None, None, 555, 555, 555, 555]
    assert res["bus"] == [None, None] + [0x0FA0] * 4
    stamps = [t for _, t in res["data"]]
    assert stamps == sorted(stamps) and stamps[0] > 1e9
    assert out.stderr.count("Failed to read from the i2c bus") == 4
