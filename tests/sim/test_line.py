"""A line of simulated boards on one station namespace, from Python and from
`boardsim line`, and what the command line says about itself."""

import json
import os
import subprocess

import pytest

from boardsim import Line, SimError, procs
from support import paths
from support.sim import PY, RUN_TIMEOUT, netns_names

# Connects to port 5000 of every address on the command line and prints what
# each answers.
ASK_EACH = r"""
import socket, sys, time
for ip in sys.argv[1:]:
    for _ in range(200):
        try:
            s = socket.create_connection((ip, 5000), timeout=5)
            break
        except OSError:
            time.sleep(0.025)
    print(ip, s.recv(64).decode().strip(), flush=True)
    s.close()
"""

# Answers one connection on port 5000 with the board's id.
ANSWER_ID = ("import os, socket; s = socket.create_server(('', 5000)); c, _ = s.accept(); "
             "c.sendall(os.environ['BOARDSIM_ID'].encode() + b'\\n')")


def test_one_station_reaches_every_board_of_a_line(build_dir):
    with Line(3, i2c=False, build_dir=build_dir) as line:
        assert line.board_ips == ["10.37.0.1", "10.37.1.1", "10.37.2.1"]
        assert [b.station_ip for b in line.boards] == ["10.37.0.2", "10.37.1.2", "10.37.2.2"]
        servers = [b.popen([PY, "-c", ANSWER_ID]) for b in line.boards]
        r = line.station_run([PY, "-c", ASK_EACH, *line.board_ips], capture_output=True,
                             text=True, timeout=RUN_TIMEOUT)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == [f"{b.board_ip} {b.id}" for b in line.boards]
        for server in servers:
            assert server.wait(timeout=RUN_TIMEOUT) == 0
        # Each board is a board of its own: the station is shared, nothing else.
        addrs = [b.run(["ip", "-br", "-4", "addr", "show", "eth0"], capture_output=True,
                       text=True, timeout=RUN_TIMEOUT).stdout.split()[2] for b in line.boards]
        assert addrs == ["10.37.0.1/24", "10.37.1.1/24", "10.37.2.1/24"]
        assert {b.station_netns for b in line.boards} == {line.station_netns}
        names = {line.station_netns} | {b.board_netns for b in line.boards}
    assert not names & netns_names()


def test_line_refusals(build_dir):
    with pytest.raises(SimError, match="1 to 255 boards"):
        Line(0)
    with pytest.raises(SimError, match="take no 'eth0'"):
        Line(2, eth0=False)


def boardsim(*args, user=None, env=None, timeout=RUN_TIMEOUT):
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR, **(env or {}))
    env.pop("BOARDSIM_ID", None)
    drop = None
    if user is not None:
        def drop():
            os.setgid(user)
            os.setgroups([])
            os.setuid(user)
    return subprocess.run([paths.BOARDSIM, *args], capture_output=True, text=True,
                          timeout=timeout, env=env, preexec_fn=drop)


def test_boardsim_line_runs_each_and_the_station_command():
    r = boardsim("line", "2", "--no-i2c", "--on-each", f"{PY} -c \"{ANSWER_ID}\"", "--",
                 "sh", "-c", f'{PY} -c "$0" $BOARDSIM_BOARD_IPS; echo "$BOARDSIM_BOARDS"; exit 7',
                 ASK_EACH)
    assert r.returncode == 7, r.stderr
    banner = r.stderr.splitlines()
    ids = r.stdout.splitlines()[-1].split()
    assert banner[:2] == [f"boardsim: board {ids[0]} (eth0 10.37.0.1)",
                          f"boardsim: board {ids[1]} (eth0 10.37.1.1)"]
    assert banner[2].startswith("boardsim: station ln") and \
        banner[2].endswith("reaches them all (br0 10.37.0.2 10.37.1.2)")
    assert r.stdout.splitlines()[:2] == [f"10.37.0.1 {ids[0]}", f"10.37.1.1 {ids[1]}"]


def test_banner_without_eth0_and_ctl_output():
    r = boardsim("run", "--no-eth0", "--", "sh", "-c",
                 f"{paths.BOARDSIM} ctl sim ping; {paths.BOARDSIM} ctl gpio state 3; "
                 f"{paths.BOARDSIM} ctl gpio bogus")
    lines = r.stderr.splitlines()
    assert r.returncode == 1
    assert lines[0].startswith("boardsim: board bs") and lines[0].endswith(" (no eth0)")
    assert lines[1] == "boardsim: unknown verb bogus"
    # A bare "ok" prints nothing; a text prints as it is.
    assert r.stdout.startswith('{"exported": false, "direction": "in"')


def test_boardsim_without_root_says_so():
    for verb in (["run", "--", "true"], ["line", "2", "--", "true"], ["ctl", "sim", "ping"]):
        r = boardsim(*verb, user=65534)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == ("boardsim: needs root (it makes network namespaces and FUSE mounts); "
                            "run it with sudo\n")


# A CPU this process may run on: a suite confined to some CPUs need not have 0.
ALLOWED_CPU = min(os.sched_getaffinity(0))


@pytest.mark.parametrize("pin,status,message", [
    (f"i2c={ALLOWED_CPU}", 0, ""),
    ("usb=0", 1, "boardsim: cannot pin 'usb': the devices are gpio, eeprom, i2c\n"),
    ("i2c", 1, "boardsim: --pin takes DEVICE=CPU[,CPU...]: 'i2c'\n"),
])
def test_boardsim_run_pins_device_threads(pin, status, message):
    r = boardsim("run", "--no-eth0", "--pin", pin, "--", "true")
    assert r.returncode == status
    if status:
        assert r.stderr == message


# Inside a board: how many times each of the daemon's threads blocked while
# the board's I2C bus and then its EEPROM file were in use, and the CPUs each
# may run on. A device's loop thread blocks once for every request it serves.
DEVICE_THREADS = r"""
import fcntl, json, os, subprocess
pid = subprocess.run([BOARDSIM, "ctl", "sim", "pid"], capture_output=True, text=True,
                     check=True).stdout.strip()
def switches():
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    counts[tid] = int(line.split()[1])
    return counts
before = switches()
fd = os.open("/dev/i2c-3", os.O_RDWR)
fcntl.ioctl(fd, 0x0703, 0x40)
for _ in range(200):
    os.read(fd, 2)
os.close(fd)
after_i2c = switches()
fd = os.open("/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom", os.O_RDONLY)
for i in range(200):
    os.pread(fd, 16, i % 240)
os.close(fd)
after_eeprom = switches()
print(json.dumps({tid: [sorted(os.sched_getaffinity(int(tid))),
                        after_i2c[tid] - before.get(tid, 0),
                        after_eeprom[tid] - after_i2c[tid]] for tid in after_eeprom}))
"""


def test_boardsim_run_pins_the_named_devices_threads():
    cpus = sorted(os.sched_getaffinity(0))
    i2c_cpu, eeprom_cpu = cpus[0], cpus[-1]
    r = boardsim("run", "--no-eth0", "--pin", f"i2c={i2c_cpu}", "--pin", f"eeprom={eeprom_cpu}",
                 "--", PY, "-c", f"BOARDSIM = {paths.BOARDSIM!r}\n" + DEVICE_THREADS)
    assert r.returncode == 0, r.stderr
    threads = json.loads(r.stdout)
    # The threads that served each device's 200 requests run on its CPU only;
    # the others keep every CPU.
    served_i2c = [affinity for affinity, i2c, _ in threads.values() if i2c >= 100]
    served_eeprom = [affinity for affinity, _, eeprom in threads.values() if eeprom >= 100]
    assert served_i2c and all(a == [i2c_cpu] for a in served_i2c), threads
    assert served_eeprom and all(a == [eeprom_cpu] for a in served_eeprom), threads
    idle = [a for a, i2c, eeprom in threads.values() if i2c < 100 and eeprom < 100]
    assert idle and all(a == cpus for a in idle), threads


# A service that takes a while to start (work, not sleep, before it
# listens), then answers one connection with the board's id.
SLOW_SERVICE = ("sum(range(20_000_000)); " + ANSWER_ID)
# One connection to each address, no retry: a board not yet serving fails.
ASK_ONCE = r"""
import socket, sys
for ip in sys.argv[1:]:
    s = socket.create_connection((ip, 5000), timeout=10)
    print(ip, s.recv(64).decode().strip(), flush=True)
"""


def test_the_station_command_starts_once_each_boards_command_has():
    r = boardsim("line", "3", "--no-i2c", "--on-each", f"{PY} -c \"{SLOW_SERVICE}\"", "--",
                 "sh", "-c", f'{PY} -c "$0" $BOARDSIM_BOARD_IPS; echo "$BOARDSIM_BOARDS"', ASK_ONCE)
    assert r.returncode == 0, r.stderr
    ids = r.stdout.splitlines()[-1].split()
    assert r.stdout.splitlines()[:3] == [f"10.37.{i}.1 {ids[i]}" for i in range(3)]


@pytest.mark.parametrize("command,started", [
    ("while :; do :; done", False),          # busy, never waiting: not started
    ("exec sleep 100", True),                # a program asleep
    ("sleep 100", True),                     # ... below a shell that waits for it
    (f"{PY} -c 'import sys; sys.stdin.read()'", True),  # a reader
    ("exit 3", True),                        # ended
])
def test_when_a_command_has_started(board, command, started):
    proc = board.popen(command, stdin=subprocess.PIPE)
    try:
        late = procs.wait_started([proc], 1.0 if not started else RUN_TIMEOUT)
        assert (late == []) == started
    finally:
        proc.kill()
        proc.wait(timeout=RUN_TIMEOUT)


@pytest.mark.long
def test_the_readmes_line_of_fifty_boardtag_services(native_tool):
    # As sim/README.md shows it: every board serving on eth0 before the
    # station's command connects to each of them once.
    ask = ASK_ONCE.replace("5000", "37774").replace(
        "s.recv(64)", "s.sendall(b'dev sn KXR512B030-21070002') or s.recv(64)")
    r = boardsim("line", "50", "--no-i2c", "--on-each", f"{native_tool.path} eth >/dev/null", "--",
                 "sh", "-c", f'{PY} -c "$0" $BOARDSIM_BOARD_IPS', ask, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    assert len(r.stdout.splitlines()) == 50
