"""What only the real-kernel board shows: the command line as a user runs
it, and the AT24C02's own I2C protocol under the at24 driver on bus 5."""

import os
import platform
import subprocess

import pytest
from boardsim.kernel_board import default_kernel_dir

from support import paths
from support.builds import missing
from support.sim import CALL, run_py

pytestmark = pytest.mark.parametrize("board_kind", ["kernel"], indirect=True)


def test_command_line_run_on_the_kernel_board(board_kind):
    kernel_dir = default_kernel_dir("x86_64")
    if not os.path.exists(os.path.join(kernel_dir, "initramfs.cpio.gz")):
        missing("BUILD_KERNEL_DIR", f"no board kernel in {kernel_dir} (make kernels)")
    # The board's own kernel, and the real drivers behind its devices: the
    # simulated board would show the host's kernel and none of these.
    proof = ("uname -r; basename $(readlink /sys/class/gpio/gpiochip0/device/driver); "
             "basename $(readlink /sys/bus/i2c/devices/5-0050/driver); ")
    r = subprocess.run([paths.BOARDSIM, "run", "--kernel", "x86_64", "--", "sh", "-c",
                        proof + "ls /sys/class/gpio; i2ctransfer -y 3 w1@0x40 0xfe r2; "
                        f"echo 17 > /sys/class/gpio/export; {paths.BOARDSIM} ctl gpio set 17 1; "
                        "cat /sys/class/gpio/gpio17/value"],
                       capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr
    release, gpio_driver, eeprom_driver, rest = r.stdout.split("\n", 3)
    assert release != platform.release()
    assert (gpio_driver, eeprom_driver) == ("gpio-sim", "at24")
    # boardsim ctl inside the board drives the board it runs on.
    assert rest == ("export\ngpiochip0\ngpiochip128\ngpiochip32\ngpiochip64\ngpiochip96\n"
                    "unexport\n0x54 0x49\n1\n")


RDWR = CALL + """
import ctypes, fcntl, json, os, time
I2C_SLAVE, I2C_SLAVE_FORCE, I2C_RDWR = 0x0703, 0x0706, 0x0707
class Msg(ctypes.Structure):
    _fields_ = [("addr", ctypes.c_uint16), ("flags", ctypes.c_uint16),
                ("len", ctypes.c_uint16), ("buf", ctypes.c_void_p)]
class Rdwr(ctypes.Structure):
    _fields_ = [("msgs", ctypes.c_void_p), ("nmsgs", ctypes.c_uint32)]
fd = os.open("/dev/i2c-5", os.O_RDWR)
def rdwr(*msgs):
    # (flags, bytes to write) or (1, count to read); returns what the reads read
    bufs = [ctypes.create_string_buffer(d, d) if isinstance(d, int) else
            ctypes.create_string_buffer(bytes(d), len(d)) for _, d in msgs]
    arr = (Msg * len(msgs))(*[Msg(0x50, flags, len(b), ctypes.addressof(b)) for (flags, _), b in zip(msgs, bufs)])
    fcntl.ioctl(fd, I2C_RDWR, Rdwr(ctypes.addressof(arr), len(msgs)))
    return [b.raw.hex() for (flags, _), b in zip(msgs, bufs) if flags & 1]
EEPROM = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"
"""


def test_eeprom_chip_protocol_under_the_at24_driver(board):
    board.eeprom.write(0, bytes(range(256)))
    res = run_py(board, """
        out = {"slave": call(fcntl.ioctl, fd, I2C_SLAVE, 0x50),       # at24 holds it
               "force": call(fcntl.ioctl, fd, I2C_SLAVE_FORCE, 0x50)}
        # A write runs on within its 8-byte page: from 6 two bytes, then from
        # 0 the other eight, the last two over the first two. For the write
        # cycle after it the chip does not acknowledge its address.
        t0 = time.monotonic()
        rdwr((0, [6] + list(b"ABCDEFGHIJ")))
        busy = call(rdwr, (0, [0]), (1, 16))
        out["busy"] = busy if time.monotonic() - t0 < 0.005 else "ENXIO"
        time.sleep(0.006)
        out["page"] = rdwr((0, [0]), (1, 16))
        # A read runs on over the whole array, from 255 round to 0.
        out["wrap"] = rdwr((0, [255]), (1, 3))
        with open(EEPROM, "rb") as f:
            out["file"] = f.read(16).hex()
        with open(EEPROM, "r+b") as f:
            f.seek(100)
            f.write(b"xyz")
        nobody = (Msg * 1)(Msg(0x51, 0, 0, 0))                   # no chip at 0x51
        out["missing"] = call(fcntl.ioctl, fd, I2C_RDWR, Rdwr(ctypes.addressof(nobody), 1))
        print(json.dumps(out))
    """, prelude=RDWR)
    assert res["slave"] == "EBUSY" and res["force"] == 0
    assert res["busy"] == "ENXIO"
    page = bytes.fromhex(res["page"][0])
    assert page == b"CDEFGHIJ" + bytes(range(8, 16))
    assert res["wrap"] == [(b"\xff" + page[:2]).hex()]
    assert res["file"] == res["page"][0]                 # the driver's file reads the chip
    assert board.eeprom.read(100, 3) == b"xyz"            # and its writes reach it
    assert res["missing"] == "ENXIO"



@pytest.mark.parametrize("hold_ms", [0, 40, 100])
def test_eeprom_write_cycle_ends_in_at24s_time_when_the_jiffies_leap(board, hold_ms):
    # A TCG guest's jiffies stand still while the host keeps the timekeeping
    # vCPU off, then leap by every tick missed. The module's hold_jiffies
    # makes that leap land in a page's write cycle, after at24 took its
    # 25 ms timeout from the jiffies that stood still: the chip's 5 ms must
    # still be 5 ms of at24's time, so the write goes through. 0 holds no
    # longer than to the first page: no leap. 40 and 100 leap by more than
    # at24's 25 ms.
    res = run_py(board, f"""
        cpus = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {{cpus[-1]}})             # the other CPUs hold
        data = bytes((i + {hold_ms}) & 0xff for i in range(256))
        with open("/sys/kernel/boardsim_i2c/ctl", "w") as ctl:
            ctl.write("hold_jiffies {hold_ms}")
        with open(EEPROM, "r+b", buffering=0) as f:
            t0 = time.monotonic()
            wrote = call(os.pwrite, f.fileno(), data, 0)
            spent = time.monotonic() - t0
        print(json.dumps({{"cpus": len(cpus), "wrote": wrote, "spent": spent}}))
    """, prelude=RDWR)
    assert res["cpus"] > 1
    assert res["wrote"] == 256
    assert board.eeprom.read(0, 256) == bytes((i + hold_ms) & 0xff for i in range(256))
    # 32 pages, each with its write cycle after it: the chip kept them all.
    assert res["spent"] >= 32 * 0.005
