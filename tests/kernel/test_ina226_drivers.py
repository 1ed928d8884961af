"""The kernel's own INA226 drivers, hwmon's ina2xx and IIO's ina2xx-adc, as
clients of the kernel board's chip on bus 3: they load on demand (nothing
holds 3-0040 at boot, where railmeter needs it), bind through new_device and
leave again through delete_device; and what they report of the chip, for a
table of its states, is the datasheet's arithmetic on the inputs."""

import contextlib
import errno
import json
import os
import time

import pytest

from support.sim import run_py

INA = 0x40

BUS = "/sys/bus/i2c/devices/i2c-3"
CLIENT = "/sys/bus/i2c/devices/3-0040"


def bind(board, driver):
    board.load_driver(driver)
    r = board.run(["sh", "-c", f"echo ina226 0x40 > {BUS}/new_device"],
                  capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def unbind(board, driver):
    r = board.run(["sh", "-c", f"echo 0x40 > {BUS}/delete_device"],
                  capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    board.unload_driver(driver)


FREE = """
    import fcntl, json, os
    fd = os.open("/dev/i2c-3", os.O_RDWR)
    try:
        fcntl.ioctl(fd, 0x0703, 0x40)          # I2C_SLAVE: taken only while free
        print(json.dumps("free"))
    except OSError as e:
        print(json.dumps(os.strerror(e.errno)))
"""


@pytest.mark.parametrize("board_kind", ["kernel", "kernel-arm64"], indirect=True)
@pytest.mark.parametrize("driver,files", [
    ("ina2xx", ["in0_input", "in1_input", "curr1_input", "power1_input", "shunt_resistor"]),
    ("ina2xx_adc", ["in_voltage0_raw", "in_voltage1_raw", "in_current3_raw", "in_power2_raw"]),
])
def test_each_driver_binds_to_the_chip_and_leaves_it_free(board, driver, files):
    assert run_py(board, FREE) == "free"            # nothing bound at boot
    bind(board, driver)
    try:
        found = run_py(board, f"""
            import glob, json, os
            top = "{CLIENT}"
            name = os.path.basename(os.readlink(top + "/driver"))
            dirs = glob.glob(top + "/hwmon/hwmon*") + glob.glob(top + "/iio:device*")
            print(json.dumps([name, sorted(os.listdir(dirs[0])) if dirs else []]))
        """)
        held = run_py(board, FREE)
    finally:
        unbind(board, driver)
    assert held == os.strerror(errno.EBUSY)          # railmeter's I2C_SLAVE meets the driver
    name, listed = found
    assert name == driver
    assert set(files) <= set(listed), listed
    assert run_py(board, FREE) == "free"
    assert json.loads(board.ctl("i2c", "devices")) == [0x40]


def round_closest(x, d):
    """The kernel's DIV_ROUND_CLOSEST: halves away from zero."""
    q = (abs(x) + d // 2) // d
    return q if x >= 0 else -q


def registers(shunt, bus, cal):
    """Shunt, bus, current and power registers (signed where the chip's are)
    for constant inputs: Current = Shunt x CAL / 2048 rounded, Power =
    Current x Bus / 20000, the bus at most full scale."""
    bus = min(bus, 0x7FFF)
    current = max(-32768, min(32767, round_closest(shunt * cal, 2048)))
    return shunt, bus, current, min(abs(current) * bus // 20000, 0xFFFF)


def settle(board, shunt, bus, cal, cycle_s):
    board.i2c.set_waveform(INA, "const", shunt)
    board.i2c.set_reg(INA, 2, bus)
    board.i2c.set_reg(INA, 5, cal)
    time.sleep(2 * cycle_s + 0.05)              # a whole cycle on the new inputs


def read_files(board, directory, names):
    r = board.run(["sh", "-c", f"cd {directory} && cat {' '.join(names)}"],
                  capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return dict(zip(names, r.stdout.split()))


def write_files(board, directory, values):
    script = "".join(f"echo {v} > {directory}/{k} || exit 1\n" for k, v in values.items())
    r = board.run(["sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


@contextlib.contextmanager
def bound(board, driver, pattern):
    """The driver bound to 3-0040 for the block; yields the directory of its
    files (pattern under the client's)."""
    bind(board, driver)
    try:
        r = board.run(["sh", "-c", f"echo {CLIENT}/{pattern}"], capture_output=True,
                      text=True, timeout=60)
        yield r.stdout.split()[0]
    finally:
        unbind(board, driver)


# shunt, bus (register LSBs), calibration, shunt resistor (uOhm), update
# interval (ms; averages x 2.2 ms) -> config the chip holds
HWMON_STATES = [
    (4000, 0x0FA0, 2048, 10000, None, 0x4527),       # the driver's own: 16 averages
    (-1234, 9600, 2048, 10000, None, 0x4527),        # a reverse current, 12 V
    (3, 1, 1024, 10000, 9, 0x4327),                  # halves round away from zero
    (32767, 0xFFFF, 4096, 2000, 141, 0x4727),        # full scale, the rail too; 64 averages
    (-32768, 0x7FFF, 0x7FFF, 2500, 35, 0x4527),      # the largest currents that fit
]


@pytest.mark.parametrize("board_kind", ["kernel"], indirect=True)
def test_hwmon_figures_are_the_datasheets_arithmetic(board):
    with bound(board, "ina2xx", "hwmon/hwmon*") as hwmon:
        for shunt, bus, cal, rshunt, interval, config in HWMON_STATES:
            settings = {"shunt_resistor": rshunt}
            if interval:
                settings["update_interval"] = interval
            write_files(board, hwmon, settings)
            assert board.i2c.get_reg(INA, 0) == config
            averages = AVERAGES[(config >> 9) & 7]
            settle(board, shunt, bus, cal, averages * 0.0022)
            got = read_files(board, hwmon, ["in0_input", "in1_input", "curr1_input",
                                            "power1_input", "shunt_resistor", "update_interval"])
            sh, vb, current, power = registers(shunt, bus, cal)
            lsb_ua = round_closest(2500000, rshunt)  # Current_LSB the driver takes
            want = {"in0_input": round_closest(sh, 400),              # 2.5 uV
                    "in1_input": round_closest(vb * 1250, 1000),      # 1.25 mV
                    "curr1_input": round_closest(current * lsb_ua, 1000),
                    "power1_input": power * 25 * lsb_ua,              # 25 Current_LSB
                    "shunt_resistor": rshunt,
                    "update_interval": round_closest(averages * 2200, 1000)}
            assert {k: int(v) for k, v in got.items()} == want, (shunt, bus, cal)


# shunt, bus, calibration, averages, shunt and bus conversion times (us)
IIO_STATES = [
    (4000, 0x0FA0, 2048, 4, 1100, 1100),             # the driver's own configuration
    (-1234, 9600, 1000, 16, 588, 332),
    (-32768, 0xFFFF, 0x7FFF, 1, 140, 8244),
]
CONV_US = [140, 204, 332, 588, 1100, 2116, 4156, 8244]
AVERAGES = [1, 4, 16, 64, 128, 256, 512, 1024]


@pytest.mark.parametrize("board_kind", ["kernel"], indirect=True)
def test_iio_figures_are_the_datasheets_arithmetic(board):
    with bound(board, "ina2xx_adc", "iio:device*") as iio:
        for shunt, bus, cal, averages, shunt_us, bus_us in IIO_STATES:
            write_files(board, iio, {"in_oversampling_ratio": averages,
                                     "in_voltage0_integration_time": f"0.{shunt_us:06d}",
                                     "in_voltage1_integration_time": f"0.{bus_us:06d}"})
            config = (0x4007 | AVERAGES.index(averages) << 9 | CONV_US.index(bus_us) << 6
                      | CONV_US.index(shunt_us) << 3)
            assert board.i2c.get_reg(INA, 0) == config
            cycle_us = averages * (shunt_us + bus_us)
            settle(board, shunt, bus, cal, cycle_us / 1e6)
            got = read_files(board, iio, [
                "in_voltage0_raw", "in_voltage1_raw", "in_current3_raw", "in_power2_raw",
                "in_voltage0_scale", "in_voltage1_scale", "in_current3_scale",
                "in_power2_scale", "in_sampling_frequency"])
            sh, vb, current, power = registers(shunt, bus, cal)
            assert [int(got[k]) for k in ("in_voltage0_raw", "in_voltage1_raw",
                                          "in_current3_raw", "in_power2_raw")] == \
                [sh, vb, current, power], (shunt, bus, cal)
            # mV and mA per LSB, the shunt taken as the driver's 10 mOhm.
            assert [got[k] for k in ("in_voltage0_scale", "in_voltage1_scale",
                                     "in_current3_scale", "in_power2_scale")] == \
                ["0.002500000", "1.250000000", "0.250000000", "6.250000000"]
            assert int(got["in_sampling_frequency"]) == round_closest(1000000, cycle_us)
