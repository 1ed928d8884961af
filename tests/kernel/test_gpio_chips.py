"""The kernel board's GPIO character devices: /dev/gpiochip0 ... gpiochip4
are the banks gpio0 ... gpio4 in that order, each behind the sysfs chip at
its bank's base, as on an RK3568."""

import pytest

from support.sim import run_py

pytestmark = pytest.mark.parametrize("board_kind", ["kernel"], indirect=True)

CHIPS = """
import ctypes, fcntl, glob, json, os
class ChipInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 32), ("label", ctypes.c_char * 32),
                ("lines", ctypes.c_uint32)]
GPIO_GET_CHIPINFO_IOCTL = 0x8044B401
chips = {}
for dev in sorted(glob.glob("/dev/gpiochip*")):
    info = ChipInfo()
    fd = os.open(dev, os.O_RDONLY)
    fcntl.ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, info)
    os.close(fd)
    chips[dev] = [info.name.decode(), info.label.decode(), info.lines]
bases = {}
for legacy in glob.glob("/sys/class/gpio/gpiochip*"):
    with open(legacy + "/base") as f:
        base = int(f.read())
    bases[base] = sorted(os.path.basename(p) for p in glob.glob(legacy + "/device/gpiochip[0-9]*"))
print(json.dumps({"chips": chips, "bases": bases}))
"""


def test_character_devices_in_bank_order(board):
    seen = run_py(board, CHIPS)
    assert seen["chips"] == {f"/dev/gpiochip{n}": [f"gpiochip{n}", f"gpio{n}", 32]
                             for n in range(5)}
    assert seen["bases"] == {str(32 * n): [f"gpiochip{n}"] for n in range(5)}
