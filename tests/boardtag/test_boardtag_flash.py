"""The "flash android" command: every way the update script can end, through
the simulated board's stand-in for /root/update-rk3568-emmc.sh."""

import os
import time

import pytest

from support.boardtag import ERASED, EXIT, read_image

TEXT = b"station01 flash android"
PATH_LINE = b"info: cmd_path = /root/update-rk3568-emmc.sh \n"
TRACE = (b"start to set reuse the port.\n"
         b"data received: station01 flash android, len is 23.\n"
         b"cmd: station01 flash android\n"
         b"devname: station01.\ncmd: flash.\ndata: android.\n"
         b"func name: flash\n"
         b"start to flash image.\n" + PATH_LINE)

# (script mode, reply, what follows the path line, runs of the script)
FLASH_CASES = [
    ("absent", b"error", b"error: flash_image_proc error, No such file or directory.\n", 0),
    ("noexec", b"error", b"error: flash_image_proc error, Permission denied.\n", 0),
    ("exit:0", b"ok",
     b"info: exit system status value = [0x0].\r\ninfo: run shell script successfully.\r\n", 1),
    ("exit:3", b"error",
     b"info: exit system status value = [0x300].\r\n"
     b"error: run shell script failed, script exit code: 3.\r\n", 1),
    ("exit:127", b"error",
     b"info: exit system status value = [0x7f00].\r\n"
     b"error: run shell script failed, script exit code: 127.\r\n", 1),
    ("signal:9", b"error",
     b"info: exit system status value = [0x9].\r\nerror: exit status = [0].\r\n", 1),
    ("signal:15", b"error",
     b"info: exit system status value = [0xf].\r\nerror: exit status = [0].\r\n", 1),
]


@pytest.mark.kernel(tool="native")
@pytest.mark.parametrize("mode,reply,outcome,runs", FLASH_CASES,
                         ids=[c[0] for c in FLASH_CASES])
def test_flash(tagboard, tool, start_service, mode, reply, outcome, runs):
    tagboard.set_update_script(mode)
    service = start_service(tagboard, tool)
    client = service.connect()
    assert client.ask(TEXT) == reply
    assert client.pending() == b""
    assert tagboard.update_script_runs() == runs
    # The connection is still served after the update, whatever its end.
    assert client.ask("station01 sn AFTER") == b"ok"
    client.send("exit")
    assert client.wait_closed()
    status, out = service.finish()
    assert status == 0
    assert out.startswith(TRACE + outcome + b"data received: station01 sn AFTER")
    assert out.endswith(EXIT)
    assert read_image(tagboard)[:6] == b"AFTER\0"
    assert read_image(tagboard)[80:] == ERASED[80:]


@pytest.mark.kernel(tool="native")
def test_flash_twice_and_other_data(tagboard, tool, start_service):
    """Each "flash android" runs the script once; other data runs nothing
    and is answered as done."""
    service = start_service(tagboard, tool)
    client = service.connect()
    assert client.ask(TEXT) == b"ok"
    assert client.ask("station01 flash linux") == b"ok"
    assert client.ask("station01 flash ") == b"ok"
    assert client.ask(TEXT + b" extra") == b"ok"
    assert tagboard.update_script_runs() == 2
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert out.count(PATH_LINE) == 2
    assert out.count(b"start to flash image.\n") == 4


SLOW_SCRIPT = """#!/bin/bash
touch /root/update-started
sleep 2
exit 0
"""


@pytest.mark.kernel(tool="native")
def test_sigint_during_the_update_is_ignored(tagboard, tool, start_service):
    """system() ignores SIGINT while the script runs: the update finishes,
    is answered, and the service goes on."""
    script = os.path.join(tagboard.root_dir, "update-rk3568-emmc.sh")
    with open(script, "w") as f:
        f.write(SLOW_SCRIPT)
    os.chmod(script, 0o755)
    service = start_service(tagboard, tool)
    client = service.connect()
    client.send(TEXT)
    marker = os.path.join(tagboard.root_dir, "update-started")
    deadline = time.monotonic() + 30
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert os.path.exists(marker)
    service.interrupt()
    assert client.reply() == b"ok"
    assert service.alive()
    assert client.ask("station01 sn AFTER") == b"ok"
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert b"boardtag: terminate!!!" not in out
    assert out.endswith(EXIT)
