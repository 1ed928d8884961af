"""The simulated board's own plumbing: where its files stand, its network,
the update-script stand-in, the control socket, teardown, and the command
line. The devices' behaviour has tests of its own."""

import contextlib
import os
import pty
import re
import select
import signal
import socket
import subprocess
import textwrap
import time

import pytest

from support import paths
from boardsim import Board, SimError
from boardsim.client import ControlClient
from support.sim import PY, RUN_TIMEOUT, alive, netns_names, run_py, wait_until

EEPROM = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"
# Where the EEPROM's client directory is mounted: the link
# /sys/class/i2c-dev/i2c-5 and the adapter's device link lead there.
EEPROM_MOUNT = "/sys/devices/platform/fe5e0000.i2c/i2c-5/5-0050"


MOUNTS = """
    import json, os, stat
    mounts = {}
    for line in open("/proc/self/mountinfo"):
        f = line.split()
        sep = f.index("-")
        mounts[f[4]] = {"root": f[3], "type": f[sep + 1], "source": f[sep + 2],
                        "opts": f[sep + 3]}
    def kind(p):
        try:
            m = os.stat(p).st_mode
        except OSError as e:
            return e.strerror
        return "dir" if stat.S_ISDIR(m) else "file" if stat.S_ISREG(m) else "other"
    print(json.dumps({
        "mounts": mounts,
        "kinds": {p: kind(p) for p in ("/sys/class/gpio", "%(eeprom)s", "/dev/i2c-3",
                                       "/root/update-rk3568-emmc.sh", "/dev/null")},
        "class": sorted(os.listdir("/sys/class")),
        "uid": os.getuid(),
    }))
""" % {"eeprom": EEPROM}


@pytest.mark.parametrize("i2c", [True, False])
def test_devices_stand_at_the_fixed_paths(make_board, i2c):
    board = make_board(i2c=i2c)
    seen = run_py(board, MOUNTS)
    mounts, kinds = seen["mounts"], seen["kinds"]
    expected = {"/sys/class/gpio": ("boardsim-gpio", "/class"),
                "/sys/devices/platform/pinctrl": ("boardsim-gpio", "/pinctrl"),
                "/sys/class/i2c-dev": ("boardsim-i2c", "/class"),
                "/sys/bus/i2c/devices": ("boardsim-i2c", "/bus"),
                "/sys/devices/platform/fe5c0000.i2c": ("boardsim-i2c", "/fe5c0000.i2c"),
                "/sys/devices/platform/fe5e0000.i2c": ("boardsim-i2c", "/fe5e0000.i2c"),
                "/dev/i2c-5": ("boardsim-i2c", "/i2c-5"),
                EEPROM_MOUNT: ("boardsim-eeprom", "/")}
    if i2c:
        expected["/dev/i2c-3"] = ("boardsim-i2c", "/i2c-3")
    for point, (source, root) in expected.items():
        m = mounts[point]
        assert (m["type"], m["source"], m["root"]) == ("fuse.boardsim", source, root)
        # The devices check access themselves, as sysfs does for root too.
        assert "allow_other" in m["opts"] and "default_permissions" not in m["opts"]
    assert kinds["/sys/class/gpio"] == "dir"
    assert kinds[EEPROM] == "file"
    assert kinds["/dev/i2c-3"] == ("file" if i2c else "No such file or directory")
    assert kinds["/dev/null"] == "other"
    assert kinds["/root/update-rk3568-emmc.sh"] == "file"
    assert seen["class"] == ["gpio", "i2c-dev", "net"]
    assert seen["uid"] == 0
    assert "/dev/i2c-3" not in mounts or i2c


def test_a_callers_file_over_the_boards_own(board, tmp_path):
    mine = tmp_path / "eeprom"
    mine.write_bytes(b"mine")
    r = board.run(["cat", EEPROM], binds=[(str(mine), EEPROM)], capture_output=True,
                  timeout=RUN_TIMEOUT)
    assert (r.returncode, r.stdout) == (0, b"mine")
    assert board.run(["cat", EEPROM], capture_output=True, timeout=RUN_TIMEOUT).stdout == \
        b"\xff" * 256


@pytest.mark.kernel
def test_sysfs_is_mounted_once(board):
    # As the kernel's gpio selftests find it: the one sysfs line in
    # /proc/mounts names where sysfs is.
    r = board.run("grep -w sysfs /proc/mounts | cut -f2 -d' '; echo; ls /sys/class/net; echo; "
                  "cat /sys/class/net/eth0/address", capture_output=True, text=True,
                  timeout=RUN_TIMEOUT)
    assert r.returncode == 0, r.stderr
    mounts, devices, address = r.stdout.split("\n\n")
    assert mounts == "/sys"
    # (The kernel board has its agent's link besides.)
    assert {"eth0", "lo"} <= set(devices.split())
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}\n", address)


@pytest.mark.kernel
def test_root_is_the_boards_own_directory(board, tmp_path):
    (tmp_path / "note").write_text("shared")
    r = board.run(["sh", "-c", f"echo made > /root/made; cat {tmp_path}/note"],
                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert (r.returncode, r.stdout) == (0, "shared")
    assert open(os.path.join(board.root_dir, "made")).read() == "made\n"
    assert not os.path.exists("/root/made")


def test_commands_start_with_no_signal_ignored(board):
    # A shell on the board leaves SIGPIPE at its default; a command that
    # inherited the test interpreter's ignored SIGPIPE would hide faults
    # such as a write to a vanished peer. A caller started in the background
    # without job control ignores SIGINT and SIGQUIT, which the board's
    # commands must not inherit either (kill -INT would not end them).
    before = {n: signal.signal(n, signal.SIG_IGN) for n in (signal.SIGINT, signal.SIGQUIT)}
    try:
        r = board.run(["sh", "-c", "grep '^SigIgn' /proc/self/status"],
                      capture_output=True, text=True, timeout=RUN_TIMEOUT)
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)
    ignored = int(r.stdout.split()[1], 16)
    for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGQUIT):
        assert not ignored & (1 << (number - 1)), signal.Signals(number).name


NET = """
    import json, os, subprocess
    links = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True,
                                      text=True, check=True).stdout)
    print(json.dumps({
        "links": {l["ifname"]: {"up": "UP" in l["flags"],
                                "v4": [f'{a["local"]}/{a["prefixlen"]}'
                                       for a in l.get("addr_info", [])
                                       if a["family"] == "inet"]}
                  for l in links},
        "sysfs": sorted(os.listdir("/sys/class/net")),
    }))
"""


@pytest.mark.parametrize("eth0", [True, False])
def test_network_namespaces(make_board, eth0):
    board = make_board(eth0=eth0)
    inside = run_py(board, NET)
    station = run_py(board, NET, station=True)
    assert inside["links"]["lo"] == {"up": True, "v4": ["127.0.0.1/8"]}
    assert station["links"]["lo"] == {"up": True, "v4": ["127.0.0.1/8"]}
    if eth0:
        assert set(inside["links"]) == {"lo", "eth0"}
        assert inside["links"]["eth0"] == {"up": True, "v4": ["10.37.0.1/24"]}
        assert inside["sysfs"] == ["eth0", "lo"]
        assert set(station["links"]) == {"lo", "station0"}
        assert station["links"]["station0"] == {"up": True, "v4": ["10.37.0.2/24"]}
    else:
        assert set(inside["links"]) == {"lo"}
        assert inside["sysfs"] == ["lo"]
        assert set(station["links"]) == {"lo"}
    assert (board.board_ip, board.station_ip) == ("10.37.0.1", "10.37.0.2")


LISTENER = """
    import socket, sys
    s = socket.socket()
    s.settimeout(20)
    s.bind(("10.37.0.1", 37999))
    s.listen(1)
    print("listening", flush=True)
    c, addr = s.accept()
    c.settimeout(20)
    data = c.recv(100)
    c.sendall(data[::-1] + b" from " + addr[0].encode())
    c.close()
"""

CLIENT = """
    import json, socket
    c = socket.create_connection(("10.37.0.1", 37999), timeout=20)
    c.sendall(b"olleh")
    print(json.dumps(c.recv(100).decode()))
"""


def start_listener(board):
    server = board.popen([PY, "-c", textwrap.dedent(LISTENER)], stdout=subprocess.PIPE,
                         text=True)
    assert server.stdout.readline() == "listening\n"
    return server


@pytest.mark.kernel
def test_station_reaches_board_over_tcp(board):
    server = start_listener(board)
    assert run_py(board, CLIENT, station=True) == "hello from 10.37.0.2"
    assert server.wait(timeout=RUN_TIMEOUT) == 0


def test_two_boards_are_independent(make_board):
    a, b = make_board(), make_board(update_script="exit:4")
    assert a.id != b.id and a.root_dir != b.root_dir and a.eeprom_image != b.eeprom_image
    server = start_listener(a)
    # The same address on b's network leads to b's board, where nobody listens.
    r = b.station_run([PY, "-c", textwrap.dedent(CLIENT)], capture_output=True,
                      text=True, timeout=RUN_TIMEOUT)
    assert r.returncode != 0 and "ConnectionRefusedError" in r.stderr
    assert run_py(a, CLIENT, station=True) == "hello from 10.37.0.2"
    assert server.wait(timeout=RUN_TIMEOUT) == 0

    assert b.run(["bash", "/root/update-rk3568-emmc.sh"], timeout=RUN_TIMEOUT).returncode == 4
    assert (a.update_script_runs(), b.update_script_runs()) == (0, 1)
    assert a.ctl("sim", "pid") != b.ctl("sim", "pid")
    a.close()
    assert b.ctl("sim", "ping") == ""
    assert b.run(["true"], timeout=RUN_TIMEOUT).returncode == 0


SYSTEM = """
    import json, os
    script = "/root/update-rk3568-emmc.sh"
    status = os.system("bash " + script)
    print(json.dumps({
        "exists": os.path.exists(script),
        "executable": os.access(script, os.X_OK),
        "signaled": os.WIFSIGNALED(status),
        "code": os.waitstatus_to_exitcode(status),
    }))
"""


@pytest.mark.kernel(cases=("exit:3-True-True-False-3-1", "signal:15-True-True-True--15-1"))
@pytest.mark.parametrize("mode, exists, executable, signaled, code, runs", [
    ("exit:0", True, True, False, 0, 1),
    ("exit:3", True, True, False, 3, 1),
    ("exit:255", True, True, False, 255, 1),
    ("signal:15", True, True, True, -15, 1),
    ("signal:9", True, True, True, -9, 1),
    ("signal:2", True, True, True, -2, 1),
    ("noexec", True, False, False, 0, 1),
    ("absent", False, False, False, 127, 0),
])
def test_update_script_modes(make_board, mode, exists, executable, signaled, code, runs):
    board = make_board(update_script=mode)
    # system() runs /bin/sh -c "bash /root/...", as the kit does; the caller
    # itself lives on to report.
    seen = run_py(board, SYSTEM)
    assert seen == {"exists": exists, "executable": executable,
                    "signaled": signaled, "code": code}
    assert board.update_script_runs() == runs


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_signal_mode_spares_callers(board, sig):
    board.set_update_script(f"signal:{int(sig)}")
    # bash started directly: bash itself dies.
    r = board.run(["sh", "-c", "bash /root/update-rk3568-emmc.sh; echo after $?"],
                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert (r.returncode, r.stdout) == (0, f"after {128 + sig}\n")
    # A sh that runs only the script is the one that dies.
    r = board.run(["sh", "-c", "sh -c 'bash /root/update-rk3568-emmc.sh'; echo after $?"],
                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert (r.returncode, r.stdout) == (0, f"after {128 + sig}\n")
    assert board.update_script_runs() == 2


def test_update_script_can_change_while_running(board):
    for mode, code in (("exit:0", 0), ("exit:9", 9), ("absent", 127), ("exit:1", 1)):
        board.set_update_script(mode)
        assert board.run(["sh", "-c", "bash /root/update-rk3568-emmc.sh"],
                         timeout=RUN_TIMEOUT, stderr=subprocess.DEVNULL).returncode == code
    assert board.update_script_runs() == 3


@pytest.mark.parametrize("mode", ["exit:256", "exit:-1", "signal:0", "signal:17",
                                  "signal:19", "signal:x", "exec", ""])
def test_bad_update_script_modes(board, mode):
    with pytest.raises(ValueError):
        board.set_update_script(mode)


def test_control_socket(board):
    assert board.ctl("sim", "ping") == ""
    pid = int(board.ctl("sim", "pid"))
    assert open(f"/proc/{pid}/comm").read() == "boardsimd\n"
    for words, reason in ((("sim", "nope"), "usage"), (("nodevice", "x"), "unknown device"),
                          (("sim", "ping", "extra"), "usage")):
        with pytest.raises(SimError, match=reason):
            board.ctl(*words)
    with pytest.raises(ValueError):
        board.ctl("sim", "ping pong")

    # Raw protocol: several connections at once; requests that arrive
    # together or in pieces are answered one line each, in order.
    others = [socket.socket(socket.AF_UNIX) for _ in range(3)]
    for s in others:
        s.settimeout(RUN_TIMEOUT)
        s.connect(board.control_path)
    first, second, third = others
    first.sendall(b"sim ping\nsim pid\n\nsim bogus\n")
    second.sendall(b"sim pi")
    third.sendall(b"sim ping\n")
    assert third.recv(100) == b"ok\n"
    second.sendall(b"ng\n")
    assert second.recv(100) == b"ok\n"
    got = b""
    while got.count(b"\n") < 4:
        chunk = first.recv(1000)
        assert chunk
        got += chunk
    assert got.decode().split("\n") == ["ok", f"ok {pid}", "error empty request",
                                        "error usage: sim ping|pid|quit", ""]
    for s in others:
        s.close()
    # The Board's own connection went on working throughout.
    assert board.ctl("sim", "pid") == str(pid)


def test_sim_quit_takes_the_daemon_down(board):
    pid = int(board.ctl("sim", "pid"))
    assert board.ctl("sim", "quit") == ""
    daemon = board._daemon.proc
    assert daemon.wait(timeout=RUN_TIMEOUT) == 0 and daemon.pid == pid
    assert not os.path.exists(board.control_path)
    assert fuse_mounts_under(board.state_dir) == []


def fuse_mounts_under(path):
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f
                if line.split()[4].startswith(path + "/")]


@contextlib.contextmanager
def reaped(proc):
    """proc, killed at the end if it is still running."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("kill_first", [False, True])
def test_teardown_leaves_nothing_behind(make_board, tmp_path, kill_first):
    board = make_board()
    pidfile = tmp_path / "pids"
    # A background child, one in a session of its own, and the command.
    cmd = board.popen(["sh", "-c", f"sleep 1000 & echo $! >> {pidfile}; "
                                   f"setsid sleep 1000 & echo $! >> {pidfile}; "
                                   f"echo $$ >> {pidfile}; wait"])
    station = board.station_popen(["sh", "-c", f"echo $$ >> {pidfile}; exec sleep 1000"])
    assert wait_until(lambda: pidfile.exists() and len(pidfile.read_text().split()) == 4)
    pids = [int(p) for p in pidfile.read_text().split()]
    daemon = int(board.ctl("sim", "pid"))
    if kill_first:
        cmd.kill()
        assert cmd.wait(timeout=RUN_TIMEOUT) != 0
    board.close()
    assert not any(alive(p) for p in pids + [daemon, cmd.pid, station.pid])
    assert cmd.returncode is not None and station.returncode is not None
    assert not {board.board_netns, board.station_netns} & netns_names()
    assert fuse_mounts_under(board.state_dir) == []
    assert not os.path.exists(board.state_dir)
    with pytest.raises(SimError):
        board.run(["true"])
    board.close()  # a second close does nothing


def test_timeout_ends_the_command(board, tmp_path):
    pidfile = tmp_path / "pid"
    # Long enough for a loaded machine to start the shell and let it write
    # its pid (one second was not always).
    with pytest.raises(subprocess.TimeoutExpired):
        board.run(["sh", "-c", f"echo $$ > {pidfile}; sleep 1000"], timeout=10)
    assert wait_until(lambda: not alive(int(pidfile.read_text())))


def test_terminate_reaches_the_command(board):
    proc = board.popen([PY, "-c", "import signal, sys, time\n"
                                  "signal.signal(signal.SIGTERM, lambda *a: sys.exit(42))\n"
                                  "print('ready', flush=True)\n"
                                  "time.sleep(100)"], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n"
    assert proc.command_pid() != proc.pid
    proc.terminate()
    assert proc.wait(timeout=RUN_TIMEOUT) == 42


def test_killed_daemon_leaves_no_mount(board):
    pid = int(board.ctl("sim", "pid"))
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: fuse_mounts_under(board.state_dir) == [])
    with pytest.raises(SimError, match="status -9"):
        board.close()
    assert not os.path.exists(board.state_dir)


def test_hung_daemon_is_killed_at_teardown(board):
    pid = int(board.ctl("sim", "pid"))
    os.kill(pid, signal.SIGSTOP)
    started = time.monotonic()
    with pytest.raises(SimError, match="status -9"):
        board.close()
    assert time.monotonic() - started < 4 * RUN_TIMEOUT
    assert not alive(pid)
    assert fuse_mounts_under(board.state_dir) == []
    assert not {board.board_netns, board.station_netns} & netns_names()


def test_daemon_that_cannot_start_is_reported(tmp_path, monkeypatch):
    monkeypatch.setattr("boardsim.state.secrets.token_hex", lambda n: "0dead0")
    fake = tmp_path / "sim" / "boardsimd"
    fake.mkdir(parents=True)
    (fake / "boardsimd").write_text("#!/bin/sh\necho 'no fuse here' >&2\nexit 3\n")
    (fake / "boardsimd").chmod(0o755)
    with pytest.raises(SimError, match="status 3: no fuse here"):
        Board(build_dir=str(tmp_path))
    assert not {"bs0dead0-b", "bs0dead0-s"} & netns_names()
    assert not os.path.exists("/run/boardsim/bs0dead0")


@pytest.mark.parametrize("args", [[], ["--mount", "/tmp/x"], ["--mount", "/tmp/x", "stray"],
                                  ["--control", "/tmp/c", "--mount"],
                                  ["--mount=/tmp/x", "--control=/tmp/c", "--novalue"]])
def test_daemon_command_line_errors(args):
    r = subprocess.run([paths.BOARDSIMD, *args], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    assert r.returncode == 2
    assert "usage: boardsimd --mount DIR --control SOCKET" in r.stderr


def test_daemon_alone(tmp_path):
    """boardsimd by itself: ready on stdout once mounted, gone on SIGTERM."""
    image = tmp_path / "image"
    image.write_bytes(b"\xff" * 256)
    mnt, ctl = tmp_path / "mnt", tmp_path / "ctl"
    with reaped(subprocess.Popen([paths.BOARDSIMD, "--mount", str(mnt), "--control", str(ctl),
                                  f"--eeprom-image={image}"],
                                 stdout=subprocess.PIPE, text=True)) as daemon:
        assert daemon.stdout.readline() == "ready\n"
        assert sorted(os.listdir(mnt)) == ["eeprom", "gpio", "i2c"]
        assert len(fuse_mounts_under(str(mnt))) == 3
        client = ControlClient(str(ctl))
        assert client.ctl("sim", "pid") == str(daemon.pid)
        client.close()
        daemon.send_signal(signal.SIGTERM)
        assert daemon.wait(timeout=RUN_TIMEOUT) == 0
    assert fuse_mounts_under(str(mnt)) == []
    assert not ctl.exists()


def boardsim(*args, **kw):
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    env.pop("BOARDSIM_ID", None)
    env.update(kw.pop("env", {}))
    return subprocess.run([paths.BOARDSIM, *args], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, env=env, **kw)


def test_cli_run_returns_the_status():
    r = boardsim("run", "--", "sh", "-c", "echo $BOARDSIM_ID; exit 7")
    assert r.returncode == 7
    board_id = r.stdout.strip()
    assert f"board {board_id} " in r.stderr and "boardsim station" in r.stderr
    assert not {board_id + "-b", board_id + "-s"} & netns_names()
    assert not os.path.exists(f"/run/boardsim/{board_id}")
    assert boardsim("run", "--", "sh", "-c", "kill -TERM $$").returncode == 128 + 15


def test_cli_verbs_inside_a_run():
    inner = f"""
        set -e
        {paths.BOARDSIM} ctl sim pid > /tmp/ctl.$$ ; test -s /tmp/ctl.$$ ; rm /tmp/ctl.$$
        {paths.BOARDSIM} ctl sim ping
        {paths.BOARDSIM} station -- ip -br -4 addr show dev station0
        {paths.BOARDSIM} station --board $BOARDSIM_ID -- cat /proc/self/comm
        test -S "$BOARDSIM_CONTROL"
        if {paths.BOARDSIM} ctl sim nosuch 2> /tmp/err.$$; then exit 9; fi
        cat /tmp/err.$$; rm /tmp/err.$$
        ls /dev/i2c-3 2>&1 || true
        bash /root/update-rk3568-emmc.sh
    """
    r = boardsim("run", "--no-i2c", "--script", "exit:5", "--opt", "ina226=0x40",
                 "--", "sh", "-c", inner)
    assert r.returncode == 5, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].split()[:3] == ["station0@if2", "UP", "10.37.0.2/24"]
    assert lines[1:] == ["cat", "boardsim: usage: sim ping|pid|quit",
                         "ls: cannot access '/dev/i2c-3': No such file or directory"]


def test_cli_errors():
    r = boardsim("ctl", "--board", "nosuchboard", "sim", "ping")
    assert r.returncode == 1 and "no running board 'nosuchboard'" in r.stderr
    r = boardsim("station", "--", "true")
    assert r.returncode == 1 and "--board" in r.stderr
    r = boardsim("run", "--script", "exit:x", "--", "true")
    assert r.returncode == 1 and "update script mode" in r.stderr
    r = boardsim("run", "--no-eth0", "--", "ip", "-br", "link")
    assert r.returncode == 0 and r.stdout.split()[0] == "lo" and "eth0" not in r.stdout


def test_cli_sigterm_tears_the_board_down(tmp_path):
    pidfile = tmp_path / "pid"
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    with reaped(subprocess.Popen([paths.BOARDSIM, "run", "--", "sh", "-c",
                                  f"echo $BOARDSIM_ID $$ > {pidfile}; sleep 1000"],
                                 env=env, stderr=subprocess.DEVNULL)) as cli:
        assert wait_until(lambda: pidfile.exists() and len(pidfile.read_text().split()) == 2)
        board_id, pid = pidfile.read_text().split()
        cli.send_signal(signal.SIGTERM)
        assert cli.wait(timeout=RUN_TIMEOUT) == 128 + 15
    assert not alive(int(pid))
    assert not {board_id + "-b", board_id + "-s"} & netns_names()
    assert not os.path.exists(f"/run/boardsim/{board_id}")


def test_cli_forwards_sigint_to_the_command(tmp_path):
    flag = tmp_path / "ready"
    script = ("import pathlib, signal, sys, time\n"
              "signal.signal(signal.SIGINT, lambda *a: sys.exit(42))\n"
              f"pathlib.Path('{flag}').touch()\n"
              "time.sleep(100)\n")
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    with reaped(subprocess.Popen([paths.BOARDSIM, "run", "--", PY, "-c", script],
                                 env=env, stderr=subprocess.DEVNULL)) as cli:
        assert wait_until(flag.exists)
        cli.send_signal(signal.SIGINT)
        # The board stayed up for the command, which handled ^C itself.
        assert cli.wait(timeout=RUN_TIMEOUT) == 42


# The command and a child in its process group each note the signal; the
# command then exits with its own status once the child has ended.
TRAP_BOTH = """
import os, pathlib, signal, sys, time
out, ready, sig = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
def noted(who, status):
    def handler(signum, frame):
        with out.open("a") as f:
            f.write(who + "\\n")
        if who == "command":
            os.waitpid(child, 0)
        os._exit(status)
    return handler
child = os.fork()
if child == 0:
    signal.signal(sig, noted("child", 0))
    ready.with_suffix(".child").touch()
    time.sleep(100)
    os._exit(1)
signal.signal(sig, noted("command", 40))
while not ready.with_suffix(".child").exists():
    time.sleep(0.01)
ready.touch()
time.sleep(100)
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_cli_forwards_signals_to_the_commands_group(tmp_path, sig):
    out, ready = tmp_path / "got", tmp_path / "ready"
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    with reaped(subprocess.Popen([paths.BOARDSIM, "run", "--", PY, "-c", TRAP_BOTH, str(out),
                                  str(ready), str(int(sig))],
                                 env=env, stdin=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)) as cli:
        assert wait_until(ready.exists)
        cli.send_signal(sig)
        # The command's own status, after its handler ran on a board still up.
        assert cli.wait(timeout=RUN_TIMEOUT) == 40
    assert sorted(out.read_text().split()) == ["child", "command"]


@pytest.mark.parametrize("sig,second,status,bound", [
    # A second ^C takes the board down at once ...
    (signal.SIGINT, signal.SIGINT, 128 + 2, 5.0),
    # ... and a command that ignores the signal has a grace period, then
    # its board goes down under it.
    (signal.SIGTERM, None, 128 + 15, 30.0),
])
def test_cli_takes_the_board_down_over_a_command_that_stays(tmp_path, sig, second, status, bound):
    ready = tmp_path / "ready"
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    with reaped(subprocess.Popen([paths.BOARDSIM, "run", "--", "sh", "-c",
                                  f"trap '' INT TERM; echo $BOARDSIM_ID > {ready}; "
                                  "while :; do sleep 0.1; done"],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)) as cli:
        assert wait_until(lambda: ready.exists() and ready.read_text().strip())
        board_id = ready.read_text().strip()
        cli.send_signal(sig)
        time.sleep(0.5)
        assert cli.poll() is None  # the command is given its time
        started = time.monotonic()
        if second:
            cli.send_signal(second)
        assert cli.wait(timeout=RUN_TIMEOUT + 10) == status
        assert time.monotonic() - started < bound
    assert not os.path.exists(f"/run/boardsim/{board_id}")


AT_A_TERMINAL = """
import signal, sys, time
signal.signal(signal.SIGINT, lambda *a: (print("interrupted", flush=True), sys.exit(40)))
print("ready", flush=True)
print("read", sys.stdin.readline().strip(), flush=True)
time.sleep(100)
"""


def test_cli_at_a_terminal_gives_the_command_the_terminal():
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.environ["BUILD_DIR"] = paths.BUILD_DIR
            os.environ.pop("BOARDSIM_ID", None)
            os.execv(paths.BOARDSIM, [paths.BOARDSIM, "run", "--", PY, "-c", AT_A_TERMINAL])
        finally:
            os._exit(127)
    seen = b""

    def read_until(text):
        nonlocal seen
        deadline = time.monotonic() + RUN_TIMEOUT
        while text not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                try:
                    seen += os.read(master, 4096)
                except OSError:  # the terminal's other side has closed
                    break
        return text in seen

    try:
        assert read_until(b"ready"), seen
        # The command reads the terminal, and the terminal's ^C reaches the
        # command alone: the board stays up for its handler.
        os.write(master, b"hello\n")
        assert read_until(b"read hello"), seen
        os.write(master, b"\x03")
        assert read_until(b"interrupted"), seen
        _, status = os.waitpid(pid, 0)
        pid = None
        assert os.waitstatus_to_exitcode(status) == 40, seen
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(master)
