"""powerrail and railmeter's capture against the kernel's own INA226
drivers on the kernel board's chip: hwmon's ina2xx reads a table of chip
states as powerrail does, to hwmon's rounding; IIO's ina2xx-adc synchronous
buffer and the capture take the same conversions, once each."""

import textwrap

import pytest

from support.env import PYTHON, module_env
from support.scripts import BoardScript
from support.sim import run_py

pytestmark = pytest.mark.parametrize("board_kind", ["kernel"], indirect=True)

BUS = "/sys/bus/i2c/devices/i2c-3"
CLIENT = "/sys/bus/i2c/devices/3-0040"
INA = 0x40


def sh(board, script):
    r = board.run(["sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def bind(board):
    sh(board, f"echo ina226 0x40 > {BUS}/new_device")


def unbind(board):
    sh(board, f"echo 0x40 > {BUS}/delete_device")


def config(averages_code, bus_code, shunt_code, mode=7):
    return 0x4000 | averages_code << 9 | bus_code << 6 | shunt_code << 3 | mode


# (shunt register, bus register, shunt resistor in uOhm, configuration).
# hwmon's calibration is 2048 whatever the shunt, with a current LSB of
# 2.5 uV over it (resistances that make it a whole number of uA here), and
# its update interval assumes 1.1 ms conversions.
STATES = [
    (4000, 9600, 10000, config(2, 4, 4)),       # 10 mV, 12 V over 10 mOhm: 1 A, 12 W
    (-1234, 4000, 2000, config(0, 4, 4)),       # a current flowing back
    (32767, 32000, 100000, config(3, 4, 4)),    # full scale, 40 V
    (1, 0, 500, config(1, 4, 4)),
    (-32768, 1, 1000, config(0, 0, 0)),         # 140 us conversions
]

HWMON_READ = """
    import glob, json
    top = glob.glob("{client}/hwmon/hwmon*")[0]
    print(json.dumps({{name: int(open(top + "/" + name).read()) for name in
        ("in0_input", "in1_input", "curr1_input", "power1_input", "shunt_resistor",
         "update_interval")}}))
"""

RAIL_READ = """
    import json, time
    import powerrail, railmeter
    rail = powerrail.Rail(railmeter.I2CHandle(0x40), {ohms!r})
    time.sleep({wait!r})
    print(json.dumps({{"reading": rail.read(), "calibration": rail.calibration,
                      "cycle": rail.cycle_seconds()}}))
"""


def set_state(board, shunt, bus, cfg):
    board.i2c.set_reg(INA, 0, cfg)
    board.i2c.set_reg(INA, 1, shunt & 0xFFFF)
    board.i2c.set_reg(INA, 2, bus)


def test_powerrail_reads_what_hwmon_reads(board):
    board.load_driver("ina2xx")
    env = module_env("plain", ("railmeter",))
    for shunt, bus, micro_ohms, cfg in STATES:
        bind(board)  # its probe writes its configuration and calibration
        try:
            set_state(board, shunt, bus, cfg)
            sh(board, f"for f in {CLIENT}/hwmon/hwmon*/shunt_resistor; do "
                      f"echo {micro_ohms} > $f || exit 1; done; sleep 0.3")
            hwmon = run_py(board, HWMON_READ.format(client=CLIENT))
        finally:
            unbind(board)
        rail = run_py(board, RAIL_READ.format(ohms=micro_ohms * 1e-6, wait=0.3), env=env)
        where = (shunt, bus, micro_ohms, hex(cfg))
        assert rail["calibration"] == 2048, where
        assert hwmon["shunt_resistor"] == micro_ohms, where
        _, shunt_v, bus_v, current, power = rail["reading"]
        # hwmon rounds to the nearest mV, mA; its power has no rounding.
        assert abs(shunt_v * 1e3 - hwmon["in0_input"]) <= 0.5 + 1e-9, (where, hwmon, rail)
        assert abs(bus_v * 1e3 - hwmon["in1_input"]) <= 0.5 + 1e-9, (where, hwmon, rail)
        assert abs(current * 1e3 - hwmon["curr1_input"]) <= 0.5 + 1e-9, (where, hwmon, rail)
        assert power * 1e6 == pytest.approx(hwmon["power1_input"], abs=1e-6), (where, hwmon, rail)
        if (cfg >> 3) & 0x3F == 0o44:  # 1.1 ms conversions: hwmon's interval
            assert round(rail["cycle"] * 1e3) == hwmon["update_interval"], where
    board.unload_driver("ina2xx")


IIO_CAPTURE = """
    import glob, json, os, struct, sys, time
    top = glob.glob("{client}/iio:device*")[0]
    def put(name, value):
        with open(top + "/" + name, "w") as f:
            f.write(str(value))
    put("in_oversampling_ratio", 1)
    put("in_voltage0_integration_time", "{conversion:.6f}")
    put("in_voltage1_integration_time", "{conversion:.6f}")
    put("in_allow_async_readout", {async_readout})
    for name in ("in_voltage0_en", "in_timestamp_en"):
        put("scan_elements/" + name, 1)
    put("buffer/length", 16384)
    fd = os.open("/dev/" + os.path.basename(top), os.O_RDONLY | os.O_NONBLOCK)
    print("ready", flush=True)
    sys.stdin.readline()  # the ramp starts
    put("buffer/enable", 1)
    data = b""
    end = time.monotonic() + {seconds!r}
    while time.monotonic() < end:
        time.sleep(0.01)
        try:
            data += os.read(fd, 1 << 20)
        except BlockingIOError:
            pass
    put("buffer/enable", 0)
    os.close(fd)
    # A scan: the 16-bit shunt value, padding to 8 bytes, the time stamp.
    scans = [struct.unpack_from("<h6xq", data, i) for i in range(0, len(data) - 15, 16)]
    print("RESULT " + json.dumps([[v, t / 1e9] for v, t in scans]), flush=True)
"""

CAPTURE = """
    import json, sys, time
    import powerrail, railmeter
    h = railmeter.I2CHandle(0x40)
    powerrail.Rail(h, 0.1, calibrate=False).configure(1, {conversion_us}, {conversion_us}, 7)
    print("ready", flush=True)
    sys.stdin.readline()  # the ramp starts
    try:
        h.start_capture({count})
    except OSError:
        pass
    deadline = time.monotonic() + 120
    while not h.is_sampling_complete() and time.monotonic() < deadline:
        time.sleep(0.05)
    print("RESULT " + json.dumps([[v - 0x10000 if v & 0x8000 else v, t] for v, t in h.get_data()]),
          flush=True)
"""

RAMP_STEP = 4      # LSB per conversion cycle
RAMP_TOP = 32000   # near full scale, where the ramp stops rising


def ramp_run(board, code, cycle, env=None):
    """Runs code on the board, starting the ramp once it is ready (however
    long its start took), and returns its RESULT."""
    script = BoardScript(board, [PYTHON, "-c", textwrap.dedent(code)], env)
    try:
        script.wait_line("ready", timeout=120)
        board.i2c.set_waveform(INA, "ramp", -32000, RAMP_STEP / cycle)
        script.send("go")
        return script.finish(120).result
    finally:
        script.kill()


def judge(samples, cycle):
    """(rate, repeats, skipped) of samples of a ramp rising RAMP_STEP a
    cycle, after the first and up to where the ramp nears full scale."""
    # The first conversion may have begun before the ramp did.
    samples = [s for s in samples[1:] if s[0] < RAMP_TOP]
    values = [v for v, _ in samples]
    steps = [round((b - a) / RAMP_STEP) for a, b in zip(values, values[1:])]
    rate = (len(samples) - 1) / (samples[-1][1] - samples[0][1])
    return rate, sum(1 for d in steps if d <= 0), sum(d - 1 for d in steps if d > 1)


@pytest.mark.parametrize("conversion_us", [1100, 140])
def test_capture_takes_the_conversions_iio_takes(board, conversion_us):
    cycle = 2 * conversion_us * 1e-6
    seconds = 2.0
    board.load_driver("ina2xx_adc")
    bind(board)
    try:
        iio = ramp_run(board, IIO_CAPTURE.format(client=CLIENT, conversion=conversion_us * 1e-6,
                                                 async_readout=0, seconds=seconds), cycle)
    finally:
        unbind(board)
        board.unload_driver("ina2xx_adc")
    ours = ramp_run(board, CAPTURE.format(conversion_us=conversion_us, count=len(iio)), cycle,
                    env=module_env("plain", ("railmeter",)))
    assert len(iio) > 100 and len(ours) == len(iio)
    iio_rate, _, _ = judge(iio, cycle)
    rate, repeats, _ = judge(ours, cycle)
    # Both at the chip's rate at most; the capture never repeats a
    # conversion. How close to that rate each gets, and the skips, depend on
    # how loaded the machine is: bench/capture.py measures them.
    assert iio_rate <= 1.01 / cycle and rate <= 1.01 / cycle
    assert repeats == 0
