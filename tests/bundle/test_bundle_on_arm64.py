"""The bundle's railmeter on the arm64 kernel board: the armhf module reaches
the INA226 through the real i2c-dev's 32-bit compat ioctls, which qemu-user
cannot translate on the simulated board."""

import json
import textwrap

import pytest

INA = 0x40

pytestmark = pytest.mark.parametrize("board_kind", ["kernel-arm64"], indirect=True)

REGISTERS_AND_RUN = textwrap.dedent("""\
    import json, os, threading, time, railmeter
    h = railmeter.I2CHandle(address=0x40)
    out = {"ids": [h.read_reg(0xFE), h.read_reg(0xFF)], "config": h.read_reg(0)}
    h.write_reg(5, 0x0A00)
    h.write_reg(2, 0x1234)                  # read-only: acknowledged, ignored
    out["written"] = [h.read_reg(5), h.read_reg(2)]
    h.write_reg(0, 0x8000)                  # reset
    out["after_reset"] = [h.read_reg(0), h.read_reg(5)]
    # The shunt register holds its reset value, 0, until the first 2.2 ms
    # conversion after the reset ends, which CVRF (Mask/Enable bit 3) says.
    deadline = time.monotonic() + 10
    while not h.read_reg(6) & 8 and time.monotonic() < deadline:
        pass
    main = threading.get_native_id()
    h.start_sampling(2000, 40)
    sampler = [int(t) for t in os.listdir("/proc/self/task") if int(t) != main]
    out["cpus"] = sorted(os.sched_getaffinity(sampler[0])) if len(sampler) == 1 else None
    deadline = time.monotonic() + 60
    while not h.is_sampling_complete() and time.monotonic() < deadline:
        time.sleep(0.01)
    out["samples"] = h.get_data()
    print("RESULT " + json.dumps(out), flush=True)
    """)


@pytest.fixture
def bundle_arch():
    """The kernel board's userland is armhf."""
    return "armhf"


def signed16(v):
    return v - 0x10000 if v & 0x8000 else v


def test_registers_and_a_sampling_run_on_the_real_i2c_dev(make_board, arm_script):
    board = make_board(eth0=False)
    board.i2c.set_waveform(INA, "ramp", -500, 2000)
    script = arm_script(board, REGISTERS_AND_RUN)
    out = json.loads(script.wait_line("RESULT ")[0][len("RESULT "):])
    script.finish()
    assert out["ids"] == [0x5449, 0x2260]
    assert out["config"] == 0x4127
    assert out["written"] == [0x0A00, 0x0FA0]
    assert out["after_reset"] == [0x4127, 0]
    assert out["cpus"] == [3]                # the board's four CPUs: pinned to the last
    samples = out["samples"]
    assert len(samples) == 40
    stamps = [t for _, t in samples]
    assert stamps == sorted(stamps)
    # Each value is the ramp's somewhere near its stamp (the stamp and the
    # bus read are a few emulated instructions apart; 50 ms is generous).
    for value, stamp in samples:
        low = signed16(board.i2c.waveform_at(INA, stamp - 0.05))
        high = signed16(board.i2c.waveform_at(INA, stamp + 0.05))
        assert low <= signed16(value) <= high, (value, stamp, low, high)


CAPTURE_TOOL = textwrap.dedent("""\
    import json, railcapture
    status = railcapture.main(["capture", "--shunt-ohms", "0.01", "--samples", "200", "--bus",
                               "--averages", "1", "--quiet", "-o", OUT])
    print("RESULT " + json.dumps(status), flush=True)
    """)


def test_the_capture_tool_from_the_bundle(make_board, arm_script, tmp_path):
    # The board's armhf python3 with the bundle's modules: every conversion
    # of the chip, 2.2 ms apart, into CSV in SI units.
    board = make_board(eth0=False)
    board.i2c.set_reg(INA, 1, 4000)   # 10 mV over 10 mOhm: 1 A
    board.i2c.set_reg(INA, 2, 9600)   # 12 V
    out = tmp_path / "rail.csv"
    script = arm_script(board, CAPTURE_TOOL.replace("OUT", repr(str(out))))
    finished = script.finish(120)
    assert finished.result == 0
    assert "gaps " in finished.stdout and "current mean 1 A" in finished.stdout
    rows = out.read_text().splitlines()[2:]
    assert len(rows) == 200
    assert {tuple(row.split(",")[1:]) for row in rows} == {("0.01", "12", "1", "12")}
