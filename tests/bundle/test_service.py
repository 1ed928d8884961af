"""install.sh --service: the init script and the systemd unit that start
boardtag eth at boot, installed into a DESTDIR and taken away again; the
unit through systemd-analyze verify; and the init script for real on the
arm64 kernel board, started by the board's init, back after a kill -9,
ended for good by the station's "exit"."""

import os
import shutil
import subprocess
import time

import pytest

from support.boardtag import Client, board_has_listener
from support.gpio import wait_for
from support.bundle import BOARD_PYTHON, SITE, SYSROOT

INIT_SCRIPT = "etc/init.d/S50boardtag"
UNIT = "etc/systemd/system/boardtag.service"
UNIT_LINK = "etc/systemd/system/multi-user.target.wants/boardtag.service"
SN = "KXR512B030-21070002"


@pytest.fixture
def bundle_arch():
    """The service files are the same in both bundles: tried with armhf,
    whose userland the arm64 kernel board runs."""
    return "armhf"


def install(unpacked, dest, *args, **env):
    return subprocess.run(["/bin/sh", str(unpacked / "install.sh"), *args], capture_output=True,
                          text=True, timeout=180,
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DESTDIR": str(dest),
                               "PYTHON": BOARD_PYTHON, "PYTHONDIR": SITE, **env})


def systemd_root(dest):
    """A DESTDIR that is a systemd image: systemd and its own units."""
    (dest / "usr/lib/systemd").mkdir(parents=True)
    (dest / "usr/lib/systemd/systemd").write_text("#!/bin/sh\n")
    (dest / "usr/lib/systemd/systemd").chmod(0o755)
    shutil.copytree("/usr/lib/systemd/system", dest / "usr/lib/systemd/system", symlinks=True)


def verify(dest, unit):
    return subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={dest}", unit],
                          capture_output=True, text=True, timeout=120)


def made_by_install(dest, before):
    return sorted(str(p.relative_to(dest)) for p in dest.rglob("*")
                  if str(p.relative_to(dest)) not in before)


@pytest.mark.parametrize("bindir", ["/usr/local/bin", "/opt/boardkit/bin"])
def test_systemd_unit_is_installed_enabled_and_verified(unpacked, tmp_path, bindir):
    dest = tmp_path / "root"
    systemd_root(dest)
    before = {str(p.relative_to(dest)) for p in dest.rglob("*")}
    r = install(unpacked, dest, "--service", BINDIR=bindir)
    assert r.returncode == 0, r.stderr
    assert f"installed the systemd unit {dest}/{UNIT}, enabled: it starts at boot" in r.stdout
    assert not (dest / INIT_SCRIPT).exists()
    unit = (dest / UNIT).read_text()
    assert f"\nExecStart={bindir}/boardtag eth\n" in unit and "@BINDIR@" not in unit
    assert os.readlink(dest / UNIT_LINK) == "/" + UNIT
    v = verify(dest, "/" + UNIT)
    assert v.returncode == 0 and v.stdout + v.stderr == "", v.stdout + v.stderr
    # verify looks for real: the unit with boardtag gone fails.
    (dest / bindir.lstrip("/") / "boardtag").unlink()
    v = verify(dest, "/" + UNIT)
    assert v.returncode != 0 and f"Command {bindir}/boardtag is not executable" in v.stderr

    r = install(unpacked, dest, "--uninstall", BINDIR=bindir)
    assert r.returncode == 0, r.stderr
    assert made_by_install(dest, before) == []


def test_init_script_is_installed_and_removed(unpacked, tmp_path):
    dest = tmp_path / "root"
    r = install(unpacked, dest, "--service")
    assert r.returncode == 0, r.stderr
    assert f"installed the init script {dest}/{INIT_SCRIPT}: it starts at boot" in r.stdout
    script = dest / INIT_SCRIPT
    assert os.stat(script).st_mode & 0o777 == 0o755
    assert "\nBOARDTAG=/usr/local/bin/boardtag\n" in script.read_text()
    assert not (dest / UNIT).exists()
    sh = subprocess.run(["/bin/busybox", "sh", "-n", str(script)], capture_output=True, timeout=30)
    assert sh.returncode == 0, sh.stderr
    # An install without --service keeps the service there and listed.
    r = install(unpacked, dest)
    assert r.returncode == 0, r.stderr
    assert script.exists()
    r = install(unpacked, dest, "--uninstall")
    assert r.returncode == 0, r.stderr
    assert list(dest.iterdir()) == []


def test_unknown_service_kind_installs_nothing(unpacked, tmp_path):
    dest = tmp_path / "root"
    r = install(unpacked, dest, "--service", SERVICE="upstart")
    assert r.returncode == 1
    assert "SERVICE is systemd or init-script, not 'upstart'; nothing installed" in r.stderr
    assert not dest.exists()


# -- the init script at boot on the arm64 kernel board -----------------------

BOOT_BOUND = 60     # the supervisor starts during boot; emulated, so generous
RESTART_BOUND = 60  # its pause is 2 s


def connect_when_listening(board, bound):
    deadline = time.monotonic() + bound
    while True:
        try:
            return Client(board)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def service_pid(board):
    r = board.run(["cat", "/run/boardtag.pid"], capture_output=True, text=True, timeout=30)
    return int(r.stdout) if r.returncode == 0 else None


@pytest.mark.parametrize("board_kind", ["kernel-arm64"], indirect=True)
def test_init_script_serves_at_boot_and_after_a_kill(unpacked, make_board, tmp_path):
    # The board's root: the armhf userland with the bundle installed into it.
    root = tmp_path / "rootfs"
    shutil.copytree(SYSROOT, root, symlinks=True)
    r = install(unpacked, root, "--service")
    assert r.returncode == 0, r.stderr
    board = make_board(sysroot=str(root), init_scripts=True)

    # Nothing typed on the board: its init started the service.
    client = connect_when_listening(board, BOOT_BOUND)
    assert client.ask(f"station sn {SN}") == b"ok"
    client.close()
    assert board.eeprom.read(0, len(SN)) == SN.encode()
    first = service_pid(board)
    assert first is not None

    r = board.run(["kill", "-9", str(first)], timeout=30)
    assert r.returncode == 0
    client = connect_when_listening(board, RESTART_BOUND)
    assert client.ask("station mac1 a0b1c2d3e4f5") == b"ok"
    # The supervisor writes the pid file after the fork, so the service may
    # listen before it is there.
    wait_for("the pid file of the service started again",
              lambda: service_pid(board) not in (None, first),
              timeout=30, pause=0.2)

    # The station finishes the board: the service stays ended.
    client.send("station exit")
    assert client.wait_closed()
    client.close()
    deadline = time.monotonic() + 10     # five times the restart pause
    while time.monotonic() < deadline:
        assert not board_has_listener(board)
        time.sleep(1)
    assert service_pid(board) is None
    status = board.run(["/" + INIT_SCRIPT, "status"], capture_output=True, text=True, timeout=30)
    assert status.returncode == 3 and "not running" in status.stdout

    # start and stop by hand: stop ends both the supervisor and boardtag.
    r = board.run(["/" + INIT_SCRIPT, "start"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    connect_when_listening(board, BOOT_BOUND).close()
    third = wait_for("the pid file of the service started by hand", lambda: service_pid(board),
                     timeout=30, pause=0.2)
    r = board.run(["/" + INIT_SCRIPT, "stop"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "boardtag: stopped" in r.stdout, r
    time.sleep(5)                         # past the restart pause
    assert not board_has_listener(board)
    # Gone, or a zombie: the board's first process here is the agent, which
    # reaps only its own children.
    state = board.run(["cat", f"/proc/{third}/stat"], capture_output=True, text=True, timeout=30)
    assert state.returncode != 0 or state.stdout.split(")")[-1].split()[0] == "Z", state.stdout
