"""The kernel's own INA226 drivers, hwmon's ina2xx and IIO's ina2xx-adc, as
clients of the kernel board's chip on bus 3: they load on demand (nothing
holds 3-0040 at boot, where railmeter needs it), bind through new_device and
leave again through delete_device."""

import json

import pytest

from support.sim import run_py

pytestmark = pytest.mark.parametrize("board_kind", ["kernel", "kernel-arm64"], indirect=True)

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
    finally:
        unbind(board, driver)
    name, listed = found
    assert name == driver
    assert set(files) <= set(listed), listed
    assert run_py(board, FREE) == "free"
    assert json.loads(board.ctl("i2c", "devices")) == [0x40]
