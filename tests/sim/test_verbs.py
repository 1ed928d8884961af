"""The table of control verbs against what answers them (the FUSE board's
daemon, the kernel board's translation) and against the documents that
list them."""

import os
import re

import pytest

from boardsim import SimError, verbs
from boardsim.eeprom import __doc__ as EEPROM_DOC
from boardsim.gpio import __doc__ as GPIO_DOC
from boardsim.i2c import __doc__ as I2C_DOC
from boardsim.kernel_board import KernelBoard
from support import paths

DEVICE_DOCS = {"gpio": GPIO_DOC, "eeprom": EEPROM_DOC, "i2c": I2C_DOC}


def read(*parts):
    with open(os.path.join(paths.REPO, *parts)) as f:
        return f.read()


def table(device, *boards):
    return [verb for verb, _, on in verbs.VERBS[device] if on in boards]


def test_readme_lists_the_table():
    text = read("sim", "README.md")
    start = text.index("<!-- verbs: python3 -m boardsim.verbs -->\n")
    body = text[text.index("\n", start) + 1:text.index("<!-- end of verbs -->")]
    assert body == verbs.markdown()
    daemon = re.findall(r"^\| `sim (\w+)` \|", text, re.M)
    assert daemon == [verb for verb, _, _ in verbs.VERBS["sim"]]


@pytest.mark.parametrize("device", sorted(DEVICE_DOCS))
def test_device_docstrings_list_the_daemons_verbs(device):
    listed = re.findall(rf"^    {device} (\w+)", DEVICE_DOCS[device], re.M)
    assert sorted(listed) == sorted(table(device, verbs.BOTH, verbs.FUSE))


def test_design_names_every_waveform():
    text = read("sim", "DESIGN.md")
    section = text[text.index("set_waveform(addr, kind"):text.index("waveform_at(addr, t)")]
    assert re.findall(r'"(\w+)"', section) == [kind for kind, _ in verbs.WAVEFORMS]


def test_the_daemon_knows_the_fuse_verbs_and_no_others(make_board):
    # The I2C device looks the address up before the verb.
    board = make_board(options={"ina226": "0x40"})
    for device in ("sim", "gpio", "eeprom", "i2c"):
        for verb in table(device, verbs.KERNEL) + ["nosuch"]:
            unknown = (r"usage: sim ping\|pid\|quit" if device == "sim"
                       else f"unknown ({device} )?verb:? {verb}")
            with pytest.raises(SimError, match=f"^{unknown}$"):
                board.ctl(device, verb, "0x40")
    for device in ("sim", "gpio", "eeprom", "i2c"):
        for verb in table(device, verbs.BOTH, verbs.FUSE):
            # Without its arguments a verb is a usage error at worst; quit
            # would end the board.
            if (device, verb) == ("sim", "quit"):
                continue
            try:
                board.ctl(device, verb, *(() if device == "sim" else ("0x40",)))
            except SimError as e:
                assert not re.match("unknown|usage: sim", str(e)), (device, verb, str(e))


def test_the_kernel_board_answers_from_the_table():
    # A control-only handle: no machine is needed for the refusals.
    board = KernelBoard.attach({"id": "bk0", "arch": "x86_64", "station_netns": "bk0-s"})
    for device, rows in verbs.VERBS.items():
        for verb, _, boards in rows:
            if boards == verbs.FUSE:
                only = f"^{device} {verb} exists only on the FUSE board$"
                with pytest.raises(SimError, match=only):
                    board.ctl(device, verb, "1", "2")
            else:
                assert callable(getattr(board, f"_ctl_{device}_{verb}", None)), (device, verb)
    with pytest.raises(SimError, match="unknown request on the kernel board: gpio nosuch"):
        board.ctl("gpio", "nosuch")
    handlers = {name for name in dir(board) if name.startswith("_ctl_")}
    known = {f"_ctl_{d}_{v}" for d, rows in verbs.VERBS.items() for v, _, b in rows
             if b != verbs.FUSE}
    assert handlers == known
