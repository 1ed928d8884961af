"""The INA226's conversion cycle, the I2C bus's wire time and the AT24C02's
write cycle, as python3-smbus2 and plain system calls on the board meet them.
Time bounds here are lower bounds the chips impose (a simulated sleep can
only come late), or generous upper ones that say why."""

import time

import pytest

from support import sim

INA = 0x40
# Configuration words (the datasheet's Configuration Register): AVG bits
# 11-9, VBUSCT 8-6, VSHCT 5-3, MODE 2-0.
RESET_CONFIG = 0x4127          # 1 average, 1.1 ms + 1.1 ms, shunt and bus continuous
SLOW_CONFIG = 0x4000 | (1 << 9) | (7 << 6) | (7 << 3) | 7   # 4 x (8.244 + 8.244) ms
TRIGGERED_CONFIG = 0x4000 | (2 << 9) | (7 << 6) | (7 << 3) | 3   # one cycle of 16 x (8.244 + 8.244) ms
FAST_SHUNT_CONFIG = 0x4000 | (1 << 9) | 5                   # 4 x 140 us, shunt only


def signed(v):
    return v - 0x10000 if v & 0x8000 else v


def run_py(board, code):
    return sim.run_py(board, code, prelude=SMBUS)


SMBUS = """
import json, time
from smbus2 import SMBus
bus = SMBus(3)
def rd(reg):
    w = bus.read_word_data(0x40, reg)
    return (w & 0xff) << 8 | w >> 8          # the chip sends MSB first
def wr(reg, value):
    bus.write_word_data(0x40, reg, (value & 0xff) << 8 | value >> 8)
"""


@pytest.fixture
def board(make_board):
    return make_board(eth0=False)


def test_the_shunt_register_changes_once_per_cycle(board):
    # 2 LSB a millisecond: each 2.2 ms cycle's value is above the last one's.
    # The ramp stays clear of full scale for half a minute after it is set,
    # however long a loaded machine takes to start the script.
    board.i2c.set_waveform(INA, "ramp", -30000, 2000)
    res = run_py(board, """
        out, t0 = [], time.time()
        while time.time() - t0 < 0.05 or len(out) < 100:
            before = time.time()
            value = rd(1)
            out.append((before, value, time.time()))
        print(json.dumps(out))
    """)
    # The chip takes each read at some moment between the script's two
    # stamps around it; the simulator says when each cycle ended.
    ends = [c["end"] for c in board.i2c.conversions(INA, res[0][0] - 0.01, res[-1][2] + 1e-6)]

    def cycles_ended(t0, t1):
        return sum(1 for e in ends if t0 - 1e-6 < e < t1 + 1e-6)

    held = 0
    for (a0, a, a1), (b0, b, b1) in zip(res, res[1:]):
        assert signed(b) >= signed(a)
        if cycles_ended(a0, b1) == 0:           # both reads inside one cycle
            assert a == b
            held += 1
    changed = 0
    for end in ends:                            # the last read before a cycle's end, the first after
        before = [v for _, v, t1 in res if t1 < end - 1e-6]
        after = [v for t0, v, _ in res if t0 > end + 1e-6]
        if before and after:
            assert signed(after[0]) > signed(before[-1])
            changed += 1
    # Reads take about 120 us each, so most pairs fall inside one cycle.
    assert held and changed


@pytest.mark.kernel
def test_conversion_ready_flag(board):
    # A triggered cycle is the only one, so no later cycle can set the flag
    # again between two reads that a loaded machine holds apart.
    res = run_py(board, f"""
        out = {{}}
        wr(0, {TRIGGERED_CONFIG})                # one cycle, 264 ms from now
        out["at_write"] = rd(6)
        time.sleep(0.3)
        wr(6, 0x0400)                            # a write leaves the flags alone
        out["after_cycle"] = [rd(6), rd(6)]      # the read clears it
        wr(0, {SLOW_CONFIG})                     # continuous: a cycle every 66 ms
        time.sleep(0.1)
        first = rd(6)
        time.sleep(0.1)
        out["continuous"] = [first, rd(6)]       # set again by the next cycle
        print(json.dumps(out))
    """)
    assert res == {"at_write": 0, "after_cycle": [0x0408, 0x0400],
                   "continuous": [0x0408, 0x0408]}


@pytest.mark.kernel
def test_power_down_keeps_and_triggered_converts_once(board):
    # 2 LSB a millisecond, clear of full scale for half a minute (see above).
    board.i2c.set_waveform(INA, "ramp", -30000, 2000)
    res = run_py(board, f"""
        out = {{}}
        time.sleep(0.005)
        wr(0, 0x4120)                               # power-down
        first = rd(1)
        time.sleep(0.02)
        out["power_down"] = [first, rd(1), rd(6) & 8]
        wr(0, 0x4123)                               # shunt and bus, triggered
        time.sleep(0.01)
        once = rd(1)
        time.sleep(0.02)
        out["triggered"] = [once, rd(1)]
        wr(0, 0x4123)                               # another trigger
        time.sleep(0.01)
        out["again"] = rd(1)
        wr(0, {RESET_CONFIG})
        time.sleep(0.01)
        out["continuous"] = [rd(1), time.sleep(0.01), rd(1)]
        print(json.dumps(out))
    """)
    first, later, cvrf = res["power_down"]
    assert first == later and cvrf == 8       # power-down keeps the flag of the last cycle
    once, stays = res["triggered"]
    assert once == stays and signed(once) > signed(first) + 30   # 20 ms of ramp later at least
    assert signed(res["again"]) > signed(once) + 30
    a, _, b = res["continuous"]
    assert signed(b) > signed(a)


# 64 x (8.244 + 8.244) ms: about a second per cycle, however loaded the
# machine, between a configuration write and the reads that follow it.
SECOND_CONFIG = 0x4000 | (3 << 9) | (7 << 6) | (7 << 3)
SECOND_CYCLE = 64 * 2 * 0.008244


@pytest.mark.kernel
def test_only_a_power_down_selection_keeps_the_flag(board):
    res = run_py(board, f"""
        out = {{}}
        for mode in range(8):
            wr(0, {RESET_CONFIG})                # 2.2 ms cycles set the flag
            time.sleep(0.01)
            wr(0, {SECOND_CONFIG} | mode)
            out[mode] = [rd(6) & 8, rd(6) & 8]   # the read clears it
        print(json.dumps(out))
    """)
    # Power-down is modes 0 and 4; every other selection starts afresh.
    assert res == {str(m): [8 if m in (0, 4) else 0, 0] for m in range(8)}


@pytest.mark.kernel
@pytest.mark.parametrize("change", ["set_waveform", "set_reg"])
def test_a_cycle_loads_the_input_it_saw(board, change):
    """All four results load together at the end of a cycle, the shunt's as
    the average of what the input was during that cycle's conversions."""
    def results():
        return [board.i2c.get_reg(INA, r) for r in (1, 4, 3)]

    def set_input(value):
        if change == "set_waveform":
            board.i2c.set_waveform(INA, "const", value)
        else:
            board.i2c.set_reg(INA, 1, value)

    triggered = SECOND_CONFIG | 3                # one cycle per write: nothing after it
    board.i2c.set_reg(INA, 5, 2048)              # Current in shunt LSBs
    set_input(1000)
    board.i2c.set_reg(INA, 0, triggered)
    time.sleep(SECOND_CYCLE + 0.3)
    assert results() == [1000, 1000, 1000 * 0x0FA0 // 20000]
    start0 = time.time()
    board.i2c.set_reg(INA, 0, triggered)
    start1 = time.time()
    time.sleep(0.3)
    change0 = time.time()
    set_input(3000)
    change1 = time.time()
    during = results()
    if time.time() < start0 + SECOND_CYCLE:      # the cycle cannot have ended
        assert during == [1000, 1000, 1000 * 0x0FA0 // 20000]
    time.sleep(max(0.0, start1 + SECOND_CYCLE + 0.3 - time.time()))
    shunt, current, power = results()
    assert current == shunt and power == shunt * 0x0FA0 // 20000
    # The points before the change saw 1000, those after it 3000: one
    # conversion of 64 either way, and the clocks' offset, to spare.
    spare = 1 / 64 + 0.02
    before_lo = (change0 - start1) / SECOND_CYCLE - spare
    before_hi = (change1 - start0) / SECOND_CYCLE + spare
    assert 3000 - 2000 * before_hi <= shunt <= 3000 - 2000 * before_lo, (shunt, before_lo, before_hi)


@pytest.mark.kernel
def test_the_bus_register_never_sets_bit_15(board):
    found = {}
    for rail in (0x7FFF, 0x8000, 0xFFFF):
        board.i2c.set_reg(INA, 2, rail)
        found[rail] = board.i2c.get_reg(INA, 2)
    res = run_py(board, """
        time.sleep(0.005)                        # converted as well
        print(json.dumps(rd(2)))
    """)
    assert found == {0x7FFF: 0x7FFF, 0x8000: 0x7FFF, 0xFFFF: 0x7FFF} and res == 0x7FFF


def test_averaging_and_conversion_times_set_the_cycle(board):
    board.i2c.set_waveform(INA, "const", 1234)
    res = run_py(board, f"""
        wr(0, {FAST_SHUNT_CONFIG})
        t = time.time()
        time.sleep(0.01)
        print(json.dumps([t, rd(1), rd(2)]))
    """)
    t, shunt, bus = res
    ends = [c["end"] for c in board.i2c.conversions(INA, t, t + 0.005)]
    gaps = {round(b - a, 6) for a, b in zip(ends, ends[1:])}
    assert gaps == {0.00056}                   # 4 x 140 us, no bus conversion
    assert shunt == 1234 and bus == 0x0FA0


def test_a_reset_restores_every_register_and_restarts(board):
    board.i2c.set_waveform(INA, "const", 77)
    res = run_py(board, """
        wr(5, 0x1000); wr(7, 0x5555); wr(6, 0x8001); wr(0, 0x4527)
        time.sleep(0.08)
        before = [rd(r) for r in (0, 1, 4, 5, 7)]
        wr(0, 0x8000)
        after = [rd(r) for r in (0, 4, 5, 7, 1, 6)]
        time.sleep(0.005)
        print(json.dumps([before, after, rd(1)]))
    """)
    before, after, converted = res
    assert before == [0x4527, 77, 77 * 0x1000 // 2048, 0x1000, 0x5555]
    assert after[:4] == [RESET_CONFIG, 0, 0, 0]
    assert converted == 77
    # Shunt and CVRF stay 0 until the first cycle after the reset completes,
    # 2.2 ms after the reset went over the bus.
    log = board.i2c.log()
    reset = next(e["t"] for e in log if e["msgs"][0]["data"] == "008000")
    for reg, value, converted_value in (("01", after[4], 77), ("06", after[5], 0x0008)):
        read = next(e for e in log if e["t"] > reset and e["msgs"][0]["data"] == reg)
        assert value == (0 if read["t"] < reset + 0.0022 - 1e-6 else converted_value)


@pytest.mark.kernel(khz=400)                     # the kernel board's adapter runs at 400 kHz
@pytest.mark.parametrize("khz", [400, 100])
def test_a_register_read_takes_its_bits_on_the_wire(make_board, khz):
    board = make_board(eth0=False, options={"i2c-khz": khz})
    res = run_py(board, """
        t0 = time.perf_counter()
        for _ in range(200):
            rd(0xfe)
        print(json.dumps(time.perf_counter() - t0))
    """)
    # Pointer write and two-byte read: 2 addresses + 3 bytes (45 bits) and a
    # start, a repeated start and a stop.
    assert res >= 200 * 48 * 1e-3 / khz


def test_timing_can_be_turned_off(make_board):
    board = make_board(eth0=False, options={"i2c-timing": 0})
    board.i2c.log(clear=True)
    run_py(board, """
        for _ in range(200):
            rd(0xfe)
        print(json.dumps(None))
    """)
    log = board.i2c.log()
    # Back-to-back transfers closer than the 120 us a read takes on the wire.
    gaps = [b["t"] - a["t"] for a, b in zip(log, log[1:])]
    assert min(gaps) < 120e-6, gaps


EEPROM = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"


@pytest.mark.kernel(page=8)                      # at24 with the device tree's 8-byte page
@pytest.mark.parametrize("page,least_s", [
    (8, 3 * 0.005),       # 4 pages of 8: three write cycles before the last page goes
    (1, 31 * 0.005),      # at24 without a page size: one byte per write cycle
])
def test_eeprom_writes_wait_for_each_write_cycle(make_board, page, least_s):
    board = make_board(eth0=False, i2c=False, options={"eeprom-page": page})
    res = sim.run_py(board, f"""
        import json, os, time
        fd = os.open("{EEPROM}", os.O_RDWR)
        t0 = time.perf_counter()
        os.pwrite(fd, bytes(range(32)), 0)
        t1 = time.perf_counter()
        data = os.pread(fd, 32, 0)               # waits out the last page's cycle
        t2 = time.perf_counter()
        print(json.dumps([t1 - t0, t2 - t0, data.hex()]))
    """)
    write_s, until_read_s, data = res
    assert write_s >= least_s
    assert until_read_s >= least_s + 0.005 and data == bytes(range(32)).hex()
    # Generous: at24 polls a busy chip every 1.5 ms, so a cycle costs under 8 ms.
    assert write_s < (least_s / 0.005 + 1) * 0.008 + 2.0
