"""The simulated sysfs GPIO class, seen by clients nobody here wrote: the
shell's echo, cat and dd, python3-periphery's sysfs GPIO class, and plain
system calls from a small script running inside the board."""

import json
import select
import shlex
import subprocess
import time

import pytest

from boardsim import SimError
from support.scripts import BoardScript

GPIO = "/sys/class/gpio"
PYTHON = "/usr/bin/python3"
POLLPRI_ERR = select.POLLPRI | select.POLLERR


@pytest.fixture
def board(make_board, board_kind):
    """A board with line 7 unable to interrupt and line 9 held by a driver
    (on the simulated board; the real kernel's gpio-sim lines all can)."""
    options = {"gpio-noirq": "7", "gpio-claimed": "9"} if board_kind == "fuse" else {}
    return make_board(eth0=False, i2c=False, options=options)


def sh(board, script):
    # bash: its echo reports the errno's text (dash's says only "I/O error").
    return board.run(["bash", "-c", f"cd {GPIO} && {script}"],
                     capture_output=True, text=True, timeout=30)


def sh_ok(board, script):
    r = sh(board, script)
    assert r.returncode == 0, r.stderr
    return r.stdout


# A line-oriented driver of system calls inside the board: one request per
# line on stdin, one JSON reply per line on stdout.
PROBE = r"""
import errno, json, os, select, sys, time

def do(cmd, args):
    if cmd == "open":
        return {"fd": os.open(args[0], getattr(os, args[1]))}
    if cmd == "close":
        os.close(int(args[0]))
        return {}
    if cmd == "read":
        return {"data": os.read(int(args[0]), int(args[1])).decode("latin-1")}
    if cmd == "seek":
        return {"pos": os.lseek(int(args[0]), int(args[1]), os.SEEK_SET)}
    if cmd == "write":
        return {"n": os.write(int(args[0]), bytes.fromhex(args[1]))}
    if cmd == "stat":
        st = os.stat(args[0])
        return {"mode": st.st_mode & 0o7777, "size": st.st_size}
    if cmd == "poll":
        p = select.poll()
        p.register(int(args[0]), int(args[1]))
        t = time.monotonic()
        ev = p.poll(int(args[2]))
        return {"revents": ev[0][1] if ev else 0, "waited": time.monotonic() - t}
    if cmd == "select":
        t = time.monotonic()
        r = select.select([], [], [int(args[0])], float(args[1]))
        return {"exc": bool(r[2]), "waited": time.monotonic() - t}
    raise ValueError(cmd)

for line in sys.stdin:
    cmd, *args = line.split()
    try:
        reply = do(cmd, args)
    except OSError as e:
        reply = {"errno": errno.errorcode[e.errno]}
    print(json.dumps(reply), flush=True)
"""


class Probe:
    def __init__(self, board):
        self.proc = board.popen([PYTHON, "-c", PROBE], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    def send(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()

    def reply(self, timeout=15):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "probe did not answer"
        return json.loads(self.proc.stdout.readline())

    def __call__(self, *words):
        self.send(*words)
        return self.reply()

    def open(self, path, flags="O_RDONLY"):
        r = self(f"open {path} {flags}")
        assert "fd" in r, r
        return r["fd"]

    def event(self, fd, how):
        """Whether the file reports an exceptional condition right now."""
        if how == "poll":
            return bool(self(f"poll {fd} {POLLPRI_ERR} 0")["revents"] & select.POLLPRI)
        return self(f"select {fd} 0")["exc"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def probe(board):
    p = Probe(board)
    yield p
    p.close()


# -- the tree and the shell ----------------------------------------------------

LINE_FILES = "active_low\ndevice\ndirection\nedge\nsubsystem\nuevent\nvalue\n"


def test_tree_as_the_kernel_shows_it(board):
    out = sh_ok(board, "ls; for c in gpiochip*; do echo $c $(cat $c/base $c/ngpio $c/label); done; "
                       "echo 5 > export; echo 7 > export; ls gpio5; ls gpio7; "
                       "stat -c '%a %s %n' export unexport gpiochip0/base gpio5/value gpio5/edge")
    assert out == (
        "export\ngpiochip0\ngpiochip128\ngpiochip32\ngpiochip64\ngpiochip96\nunexport\n"
        "gpiochip0 0 32 gpio0\ngpiochip128 128 32 gpio4\ngpiochip32 32 32 gpio1\n"
        "gpiochip64 64 32 gpio2\ngpiochip96 96 32 gpio3\n"
        + LINE_FILES + LINE_FILES.replace("edge\n", "")     # line 7 cannot interrupt: no edge
        + "200 4096 export\n200 4096 unexport\n444 4096 gpiochip0/base\n"
        "644 4096 gpio5/value\n644 4096 gpio5/edge\n")
    assert sh_ok(board, "cat gpio5/direction gpio5/value gpio5/edge gpio5/active_low") == "in\n0\nnone\n0\n"


def test_class_entries_link_into_the_device_directories(board):
    # A chip's class device hangs on the bank's platform device (chip->parent),
    # an exported line's on the bank's gpio_device.
    bank1 = "/sys/devices/platform/pinctrl/fe740000.gpio"
    gdev1 = f"{bank1}/gpiochip1"
    out = sh_ok(board, "ls " + gdev1 + "; echo 37 > export; "
                       "for e in gpiochip32 gpio37; do stat -c '%F' $e; readlink $e; readlink -f $e; done; "
                       "readlink gpio37/device gpio37/subsystem gpiochip32/device gpiochip32/subsystem; "
                       "readlink -f gpio37/device gpio37/subsystem gpiochip32/device gpiochip32/subsystem; "
                       "ls gpiochip32; ls " + bank1 + "; ls " + bank1 + "/gpio " + gdev1 + "/gpio; "
                       "wc -c < gpio37/uevent; "
                       "echo change > gpio37/uevent; echo 37 > unexport; ls " + bank1 + "/gpio " + gdev1)
    assert out == (
        # The gpio_device's glue directory is there while one of its lines is exported.
        ""
        "symbolic link\n../../devices/platform/pinctrl/fe740000.gpio/gpio/gpiochip32\n"
        f"{bank1}/gpio/gpiochip32\n"
        "symbolic link\n../../devices/platform/pinctrl/fe740000.gpio/gpiochip1/gpio/gpio37\n"
        f"{gdev1}/gpio/gpio37\n"
        "../../../gpiochip1\n../../../../../../../class/gpio\n"
        "../../../fe740000.gpio\n../../../../../../class/gpio\n"
        f"{gdev1}\n/sys/class/gpio\n{bank1}\n/sys/class/gpio\n"
        "base\ndevice\nlabel\nngpio\nsubsystem\nuevent\n"
        "gpio\ngpiochip1\n"
        f"{bank1}/gpio:\ngpiochip32\n\n{gdev1}/gpio:\ngpio37\n"
        "0\n"
        f"{bank1}/gpio:\ngpiochip32\n\n{gdev1}:\n")
    # A synthetic uevent takes a known action only.
    assert "Invalid argument" in sh(board, "echo 30 > export; echo jump > gpio30/uevent").stderr


# The kernel's own gpio selftest (its sysfs part) finds a chip's base from the
# gpio_device's directory: the chip's class directory is in the glue directory
# gpio/ of the platform device both hang on. The selftest looks two levels
# below /sys/devices/platform, where its mockup chips are; the RK3568's banks
# sit one level deeper, under pinctrl.
SELFTEST_LOOKUP = r"""
PLATFORM_SYSFS=/sys/devices/platform
for gdev in $(find $PLATFORM_SYSFS -mindepth 2 -maxdepth 3 -type d -name 'gpiochip*' ! -path '*/gpio/*' | sort); do
    chip=${gdev##*/}
    platform=$(find $PLATFORM_SYSFS -mindepth 2 -maxdepth 3 -type d -name $chip)
    base=$(find ${platform%/*}/gpio/ -mindepth 2 -maxdepth 2 -type f -name base)
    [ "$base" ] || { echo "can't find base of $chip"; exit 1; }
    nr=$(($(cat "$base") + 5))
    echo $nr > /sys/class/gpio/export && [ -d /sys/class/gpio/gpio$nr ] || exit 1
    echo $chip $(cat "$base") $(cat ${base%/*}/ngpio) $(readlink -f /sys/class/gpio/gpio$nr/device)
    echo $nr > /sys/class/gpio/unexport
done
"""


@pytest.mark.kernel
def test_the_gpio_selftest_finds_each_chips_base(board, board_kind):
    r = board.run(["sh", "-c", SELFTEST_LOOKUP], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    # Every chip is found once, its lines exported through the base found,
    # and each such line hangs on the gpio_device the lookup began at.
    assert sorted(int(base) for _, base, _, _ in rows) == [0, 32, 64, 96, 128]
    assert all(ngpio == "32" and device.endswith("/" + chip) for chip, _, ngpio, device in rows)
    if board_kind == "fuse":
        assert [(chip, int(base)) for chip, base, _, _ in rows] == [(f"gpiochip{c}", 32 * c) for c in range(5)]


def as_user(groups, script):
    """The shell command that runs script as uid 4321 with these groups."""
    return (f"setpriv --reuid=4321 --regid=4321 --groups={groups or '4321'} "
            f"bash -c {shlex.quote('cd ' + GPIO + ' && ' + script)}")


@pytest.mark.kernel
def test_chmod_and_chown_take_effect(board):
    # As udev rules do it: a group gets a line's value file.
    out = sh_ok(board, "echo 5 > export; echo out > gpio5/direction; "
                       "chown 0:1234 gpio5/value; chmod 0660 gpio5/value; "
                       "stat -c '%a %u %g %n' gpio5/value gpio5/direction")
    assert out == "660 0 1234 gpio5/value\n644 0 0 gpio5/direction\n"
    for groups, script, expected in [
        ("1234", "echo 1 > gpio5/value && cat gpio5/value", "1\n"),
        ("1234", "echo in > gpio5/direction", "Permission denied"),
        ("", "cat gpio5/value", "Permission denied"),
        ("1234", "chmod 0666 gpio5/value", "Operation not permitted"),
        ("1234", "chown 4321 gpio5/value", "Operation not permitted"),
        # Not the owner: refused even when nothing would change.
        ("1234", "chown 0 gpio5/value", "Operation not permitted"),
        ("1234", "chgrp 1234 gpio5/value", "Operation not permitted"),
    ]:
        r = sh(board, as_user(groups, script))
        assert expected in (r.stdout if expected.endswith("\n") else r.stderr), (groups, script, r)
    # The mode is what open checks, for root too; a line's files start afresh
    # at the next export.
    assert "Permission denied" in sh(board, "chmod 0444 gpio5/value; echo 0 > gpio5/value").stderr
    assert sh_ok(board, "echo 5 > unexport; echo 5 > export; stat -c '%a %u %g' gpio5/value") == "644 0 0\n"
    # A mode that lets a read-only attribute be opened for writing meets the
    # missing store.
    r = sh(board, "chmod 0644 gpiochip0/base; stat -c %a gpiochip0/base; echo 1 > gpiochip0/base")
    assert r.stdout == "644\n" and "Input/output error" in r.stderr, r
    sh_ok(board, "chmod 0444 gpiochip0/base")


# A line directory's mode as chmod leaves it, a command of uid 4321's in
# /sys/class/gpio, and what it meets: the search and read bits decide the
# lookups and listings in the directory, as the VFS checks them on sysfs.
DIR_MODE_CASES = [
    ("0700", "cat gpio17/value", "Permission denied"),
    ("0700", "ls gpio17/", "Permission denied"),
    ("0700", "cd gpio17/", "Permission denied"),
    ("0700", "test -e gpio17/value || echo not found", "not found\n"),
    ("0711", "cat gpio17/value", "0\n"),
    ("0711", "cd gpio17/ && cat value", "0\n"),
    ("0711", "ls gpio17/", "Permission denied"),
    ("0755", "ls gpio17/ | grep -x value", "value\n"),
]


@pytest.mark.kernel
def test_a_directorys_mode_decides_lookups_in_it(board):
    sh_ok(board, "echo 17 > export")
    for mode, script, expected in DIR_MODE_CASES:
        sh_ok(board, f"chmod {mode} gpio17")
        r = sh(board, as_user("", script))
        assert expected in (r.stdout if expected.endswith("\n") else r.stderr), (mode, script, r)
    # Root searches and reads any directory.
    assert sh_ok(board, "chmod 0 gpio17; cat gpio17/value; ls gpio17/ | grep -x value") == "0\nvalue\n"


# A command, the node it changes, and its atime, mtime and ctime after it: a
# time set, "now" (the moment of the command), or "kept" (as before it).
# kernfs gives a node attributes of its own at its first change, all three
# times then now; a truncation sets mtime and ctime; reads change nothing.
TIME_CASES = [
    ("touch -d @1000000000 gpio17/value", "gpio17/value", (1000000000, 1000000000, "now")),
    ("touch -m -d @1100000000 gpio17/active_low", "gpio17/active_low", ("now", 1100000000, "now")),
    ("touch -a -d @1200000000 gpio17/direction", "gpio17/direction", (1200000000, "now", "now")),
    ("echo in > gpio17/direction", "gpio17/direction", ("kept", "now", "now")),
    ("touch gpio18/value", "gpio18/value", ("now", "now", "now")),
    ("echo in > gpio18/direction", "gpio18/direction", ("now", "now", "now")),
    ("chmod 0444 gpiochip0/label", "gpiochip0/label", ("now", "now", "now")),
    ("cat gpio18/active_low gpiochip0/base", "gpio18/active_low", ("kept", "kept", "kept")),
    ("touch -d @1300000000 gpio18", "gpio18/.", (1300000000, 1300000000, "now")),
]


@pytest.mark.kernel
def test_touch_and_truncation_set_a_nodes_times(board):
    # The lines' nodes are two seconds old at least when the first command
    # runs; a time set "now" lies between the clock read before the command
    # (less a second: the kernel stamps changes with its coarse clock) and
    # the clock read after it.
    script = f"cd {GPIO} && echo 17 > export && echo 18 > export && sleep 2.1"
    for command, node, _ in TIME_CASES:
        stat = f"stat -L -c '%X %Y %Z' {node}"
        script += f" && echo $({stat}) $(date +%s) && {command} >/dev/null && echo $(date +%s) $({stat})"
    r = board.run(["bash", "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    for (command, _, expected), before, after in zip(TIME_CASES, lines[::2], lines[1::2]):
        *old, started = (int(t) for t in before.split())
        ended, *new = (int(t) for t in after.split())
        for was, now, want in zip(old, new, expected):
            if want == "now":
                assert started - 1 <= now <= ended, (command, old, new)
            else:
                assert now == (was if want == "kept" else want), (command, old, new)
    # Times set to a value need the owner; set to now, write access too.
    for times, error in [("(1, 1)", "Operation not permitted"), ("None", "Permission denied")]:
        script = f"{PYTHON} -c 'import os; os.utime(\"gpio18/value\", {times})'"
        assert error in sh(board, as_user("", script)).stderr, script


# Links of the board's sysfs trees, GPIO's and I2C's, below /sys/class/gpio.
SYSFS_LINKS = [
    "gpiochip0", "gpiochip0/device", "gpiochip0/subsystem", "gpio17", "gpio17/device", "gpio17/subsystem",
    "/sys/class/i2c-dev/i2c-5", "/sys/class/i2c-dev/i2c-5/device",
    "/sys/class/i2c-dev/i2c-5/device/5-0050/subsystem", "/sys/bus/i2c/devices/5-0050",
]


@pytest.mark.kernel
def test_sysfs_links_have_no_size_and_resolve(board):
    # kernfs sets no size on a link; readlink and the path walk still find
    # the target.
    out = sh_ok(board, "echo 17 > export; for l in " + " ".join(SYSFS_LINKS) + "; do "
                       "stat -c '%s %F' $l; [ -n \"$(readlink $l)\" ] && [ -e $l ] || echo broken $l; done")
    assert out.splitlines() == ["0 symbolic link"] * len(SYSFS_LINKS)


def test_direction_out_with_an_edge_set(board, probe):
    # gpiod_direction_output_raw does not refuse a line with its interrupt
    # requested: the store succeeds and the edge stays.
    sh_ok(board, "echo 5 > export; echo both > gpio5/edge")
    fd = probe.open(f"{GPIO}/gpio5/value")
    probe(f"read {fd} 2")
    sh_ok(board, "echo high > gpio5/direction")
    assert sh_ok(board, "cat gpio5/direction gpio5/edge gpio5/value") == "out\nboth\n1\n"
    sh_ok(board, "echo 0 > gpio5/value")
    assert not probe.event(fd, "poll")              # what it drives is no edge
    # Setting an edge on an output is still refused (gpiochip_lock_as_irq).
    assert "Input/output error" in sh(board, "echo none > gpio5/edge; echo rising > gpio5/edge").stderr


# setup (must succeed), command, the error text the shell prints
ERROR_CASES = [
    ("true", "echo abc > export", "Invalid argument"),
    ("true", "echo 160 > export", "Invalid argument"),
    ("true", "echo -1 > export", "Invalid argument"),
    ("true", "echo 99999999999999999999 > export", "Numerical result out of range"),
    ("echo 5 > export", "echo 5 > export", "Device or resource busy"),
    ("true", "echo 9 > export", "Device or resource busy"),          # claimed by a driver
    ("true", "echo 5 > unexport", "Invalid argument"),
    ("true", "echo 9 > unexport", "Invalid argument"),
    ("echo 5 > export", "echo sideways > gpio5/direction", "Invalid argument"),
    ("echo 5 > export", "echo 'in ' > gpio5/direction", "Invalid argument"),
    ("echo 5 > export", "echo 1 > gpio5/value", "Operation not permitted"),
    ("echo 5 > export; echo in > gpio5/direction", "echo x > gpio5/value", "Operation not permitted"),
    ("echo 5 > export; echo out > gpio5/direction", "echo on > gpio5/value", "Invalid argument"),
    ("echo 5 > export", "echo up > gpio5/edge", "Invalid argument"),
    ("echo 5 > export; echo out > gpio5/direction", "echo falling > gpio5/edge", "Input/output error"),
    ("echo 5 > export", "echo yes > gpio5/active_low", "Invalid argument"),
    ("true", "cat export", "Permission denied"),
    ("true", "echo 0 > gpiochip0/base", "Permission denied"),
    ("true", "cat gpio5/value", "No such file or directory"),
    ("echo 7 > export", "cat gpio7/edge", "No such file or directory"),
    ("echo 7 > export", "echo both > gpio7/edge", "Permission denied"),  # no file, no create
    ("true", "touch new", "Permission denied"),
    ("true", "mkdir gpio5", "Operation not permitted"),
]


@pytest.mark.parametrize("setup,command,message", ERROR_CASES,
                         ids=[c[1] for c in ERROR_CASES])
def test_shell_errors(board, setup, command, message):
    sh_ok(board, setup)
    r = sh(board, command)
    assert r.returncode != 0
    assert message in r.stderr


@pytest.mark.kernel(cases=("0X5\\n-None", "08-EINVAL", "0x10000000000000000-ERANGE"))
@pytest.mark.parametrize("text,error", [
    (b"5", None), (b"5\n", None), (b"0x5", None), (b"05", None), (b"+5", None), (b"0X5\n", None),
    (b"5\0junk", None),                       # the store's text ends at its first NUL
    (b"0x", "EINVAL"), (b"08", "EINVAL"), (b"5\n\n", "EINVAL"), (b" 5", "EINVAL"), (b"5 ", "EINVAL"),
    (b"5\r", "EINVAL"), (b"-5", "EINVAL"), (b"0x10000000000000000", "ERANGE"),
])
def test_export_parses_like_kstrtol(board, probe, text, error):
    fd = probe.open(f"{GPIO}/export", "O_WRONLY")
    assert probe(f"write {fd} {text.hex()}") == ({"n": len(text)} if error is None else {"errno": error})
    assert board.gpio.state(5)["exported"] == (error is None)


def test_direction_value_active_low_round_trip(board):
    out = sh_ok(board, "echo 40 > export; cd gpio40; echo high > direction; cat direction value; "
                       "echo 0 > value; cat value; echo 1 > active_low; cat value active_low; "
                       "echo 1 > value; cat value; echo low > direction; cat value; "
                       "echo 0x10 > value; cat value; echo out > direction; echo in > direction; cat direction")
    assert out == "out\n1\n0\n1\n1\n1\n1\n1\nin\n"
    # physical levels: high, 0, 1 under active_low, low, 0x10 under active_low, out
    assert [lvl for _, lvl in board.gpio.history(40)] == [1, 0, 0, 0, 0, 0]
    assert board.gpio.state(40) == {
        "exported": True, "direction": "in", "edge": "none", "active_low": 1,
        "value": 1, "level": 0, "can_irq": True, "claimed": False}


def test_dd_writes_one_store_at_any_offset_and_reads_at_offsets(board):
    out = sh_ok(board, "printf 41 | dd of=export bs=16 seek=100 conv=notrunc status=none; "
                       "dd if=gpio41/direction bs=1 skip=1 count=2 status=none; "
                       "dd if=gpio41/value bs=64 count=1 status=none")
    assert out == "n\n0\n"
    assert board.gpio.state(41)["exported"]


def test_lookups_are_never_cached(board):
    out = sh_ok(board, "for i in 1 2 3; do test -d gpio5 && echo yes || echo no; echo 5 > export; "
                       "test -e gpio5/value && echo yes || echo no; echo 5 > unexport; done")
    assert out == "no\nyes\n" * 3


# -- plain system calls ---------------------------------------------------------

def test_open_checks_the_mode_even_for_root(board, probe):
    sh_ok(board, "echo 5 > export")
    for path, flags, result in [
        ("export", "O_RDONLY", "EACCES"), ("export", "O_RDWR", "EACCES"), ("unexport", "O_RDONLY", "EACCES"),
        ("gpiochip0/label", "O_WRONLY", "EACCES"), ("gpiochip0/label", "O_RDWR", "EACCES"),
        ("gpiochip0/label", "O_RDONLY", None), ("gpio5/value", "O_RDWR", None), ("export", "O_WRONLY", None),
    ]:
        r = probe(f"open {GPIO}/{path} {flags}")
        assert r.get("errno") == result, (path, flags, r)


def test_each_write_is_one_store(board, probe):
    fd = probe.open(f"{GPIO}/export", "O_WRONLY")
    assert probe(f"write {fd} {b'5'.hex()}") == {"n": 1}
    probe(f"seek {fd} 1000")
    assert probe(f"write {fd} {b'6'.hex()}") == {"n": 1}
    assert probe(f"write {fd} {b'5'.hex()}") == {"errno": "EBUSY"}
    assert board.gpio.state(5)["exported"] and board.gpio.state(6)["exported"]
    # One store takes at most a page; the text ends at its first NUL.
    al = probe.open(f"{GPIO}/gpio5/active_low", "O_WRONLY")
    assert probe(f"write {al} {(b'1' + bytes(4999)).hex()}") == {"n": 4096}
    assert board.gpio.state(5)["active_low"] == 1
    assert probe(f"stat {GPIO}/gpio5/active_low") == {"mode": 0o644, "size": 4096}


@pytest.mark.kernel
def test_reads_follow_the_offset_and_reach_the_daemon_after_seek(board, probe):
    sh_ok(board, "echo 12 > export")
    fd = probe.open(f"{GPIO}/gpio12/value")
    assert [probe(f"read {fd} 1")["data"] for _ in range(3)] == ["0", "\n", ""]
    board.gpio.set_level(12, 1)
    assert probe(f"read {fd} 8")["data"] == ""          # still at the end
    probe(f"seek {fd} 0")
    assert probe(f"read {fd} 8")["data"] == "1\n"       # a fresh show


@pytest.mark.kernel
def test_files_of_an_unexported_line_are_dead(board, probe):
    sh_ok(board, "echo 13 > export; echo both > gpio13/edge")
    fd = probe.open(f"{GPIO}/gpio13/value")
    probe(f"read {fd} 2")
    # A waiter blocked across unexport is not woken by edges of the next
    # export; only its own time-out ends the wait.
    probe.send(f"select {fd} 1.5")
    time.sleep(0.3)
    sh_ok(board, "echo 13 > unexport; echo 13 > export; echo both > gpio13/edge")
    board.gpio.set_level(13, 1)
    assert probe.reply()["waited"] > 1.2
    assert probe(f"read {fd} 2") == {"errno": "ENODEV"}
    assert probe.event(fd, "poll")
    fresh = probe.open(f"{GPIO}/gpio13/value")
    assert probe(f"read {fresh} 2") == {"data": "1\n"}


@pytest.mark.kernel
@pytest.mark.parametrize("how", ["poll", "select"])
def test_poll_follows_the_kernfs_event_counter(board, probe, how):
    sh_ok(board, "echo 20 > export; echo both > gpio20/edge")
    fd = probe.open(f"{GPIO}/gpio20/value")
    assert probe.event(fd, how)                 # a fresh open reports an event...
    probe(f"read {fd} 2")
    assert not probe.event(fd, how)             # ...until it is read
    board.gpio.set_level(20, 1)
    assert probe.event(fd, how)
    assert probe(f"read {fd} 2")["data"] == ""  # a read at the end answers nothing...
    assert not probe.event(fd, how)             # ...and still takes the event
    board.gpio.set_level(20, 0)
    probe(f"seek {fd} 1")
    assert probe(f"read {fd} 2")["data"] == "\n"  # any offset: a fresh show from there
    assert not probe.event(fd, how)
    board.gpio.set_level(20, 1)
    probe(f"seek {fd} 0")
    assert probe(f"read {fd} 2")["data"] == "1\n"
    assert not probe.event(fd, how)
    for level in (0, 1, 0):                     # edges between two reads merge
        board.gpio.set_level(20, level)
    assert probe.event(fd, how)
    probe(f"seek {fd} 0")
    probe(f"read {fd} 2")
    assert not probe.event(fd, how)

    # A blocked waiter is woken by the edge, and only by it.
    request = f"poll {fd} {POLLPRI_ERR} 10000" if how == "poll" else f"select {fd} 10"
    probe.send(request)
    time.sleep(0.3)
    board.gpio.set_level(20, 1)
    r = probe.reply()
    assert r.get("revents", 0) & select.POLLPRI or r.get("exc")
    assert 0.2 < r["waited"] < 8
    probe(f"seek {fd} 0")
    probe(f"read {fd} 2")
    quiet = probe(f"poll {fd} {POLLPRI_ERR} 300" if how == "poll" else f"select {fd} 0.3")
    assert not (quiet.get("revents") or quiet.get("exc")) and quiet["waited"] >= 0.25


@pytest.mark.kernel
def test_each_open_file_keeps_its_own_copy(board, probe):
    sh_ok(board, "echo 21 > export; echo rising > gpio21/edge")
    a, b = probe.open(f"{GPIO}/gpio21/value"), probe.open(f"{GPIO}/gpio21/value")
    probe(f"read {a} 2")
    assert not probe.event(a, "poll") and probe.event(b, "poll")
    probe(f"read {b} 2")
    board.gpio.set_level(21, 1)
    probe(f"seek {a} 0")
    probe(f"read {a} 2")
    assert not probe.event(a, "select") and probe.event(b, "select")


@pytest.mark.kernel
def test_poll_always_reports_readable_and_writable(board, probe):
    sh_ok(board, "echo 22 > export")
    fd = probe.open(f"{GPIO}/gpio22/value", "O_RDWR")
    probe(f"read {fd} 2")
    r = probe(f"poll {fd} {select.POLLIN | select.POLLOUT} 0")
    assert r["revents"] == select.POLLIN | select.POLLOUT


# edge armed, active_low, level before, level after, whether it is an event
@pytest.mark.kernel(cases=("both-0-1-0-True", "falling-1-1-0-False", "rising-0-0-1-True"))
@pytest.mark.parametrize("edge,active_low,before,after,event", [
    ("rising", 0, 0, 1, True), ("rising", 0, 1, 0, False),
    ("falling", 0, 1, 0, True), ("falling", 0, 0, 1, False),
    ("both", 0, 0, 1, True), ("both", 0, 1, 0, True),
    ("none", 0, 0, 1, False), ("none", 0, 1, 0, False),
    ("rising", 1, 1, 0, True), ("rising", 1, 0, 1, False),   # edges are of the value, after active_low
    ("falling", 1, 0, 1, True), ("falling", 1, 1, 0, False),
])
def test_armed_edge_decides_what_wakes(board, probe, edge, active_low, before, after, event):
    board.gpio.set_level(23, before)
    sh_ok(board, f"echo 23 > export; echo {active_low} > gpio23/active_low; echo {edge} > gpio23/edge")
    fd = probe.open(f"{GPIO}/gpio23/value")
    probe(f"read {fd} 2")
    board.gpio.set_level(23, after)
    assert probe.event(fd, "poll") == event
    probe(f"seek {fd} 0")
    assert probe(f"read {fd} 2")["data"] == f"{after ^ active_low}\n"


# -- python3-periphery ------------------------------------------------------------

PERIPHERY_WATCH = r"""
import json, sys, time, periphery
g = periphery.GPIO(30, "in")
g.edge = "both"
g.read()
print("ready", flush=True)
wakes = []
deadline = time.time() + 20
while time.time() < deadline:
    if g.poll(1.5):
        wakes.append([time.time(), g.read()])
    elif wakes:
        break
print(json.dumps({"wakes": wakes, "edge": g.edge, "direction": g.direction}), flush=True)
g.close()
"""


@pytest.mark.kernel
def test_periphery_poll_sees_an_edge_train(board):
    script = BoardScript(board, [PYTHON, "-c", PERIPHERY_WATCH])
    assert script.wait_line("ready", timeout=15) == ["ready"]
    assert board.gpio.state(30)["edge"] == "both"
    board.gpio.edge_train(30, 10, 20000)
    times = board.gpio.wait_train(30)
    out = script.finish(30, expect_status=None)
    assert out.returncode == 0, out.stderr
    before, _, after = out.stdout.partition("ready\n")
    assert before == ""
    result = json.loads(after)
    wakes = result["wakes"]
    assert 1 <= len(wakes) <= 10
    assert all(t >= times[0] for t, _ in wakes)
    assert wakes[-1][0] >= times[-1] and wakes[-1][1] is False   # ten toggles: low again
    assert (result["edge"], result["direction"]) == ("both", "in")
    assert not board.gpio.state(30)["exported"]                  # close() unexported it


def test_periphery_output_and_export_refusals(board):
    script = r"""
import periphery
g = periphery.GPIO(31, "high")
g.inverted = True
print(g.read(), g.direction, g.inverted)
g.write(True)
try:
    with open("/sys/class/gpio/export", "w") as f:
        f.write("31\n")
except OSError as e:
    print("again:", e.strerror)
try:
    periphery.GPIO(9, "in")
except periphery.GPIOError as e:
    print("claimed:", e)
"""
    r = board.run([PYTHON, "-c", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("False out True\nagain: Device or resource busy\n"
                        "claimed: [Errno 16] Exporting GPIO: Device or resource busy\n")
    assert [lvl for _, lvl in board.gpio.history(31)] == [1, 0]   # True under active_low drives low


# -- control ------------------------------------------------------------------------

def test_edge_train_runs_on_absolute_deadlines(board):
    t0 = time.time()
    assert board.gpio.edge_train(8, 20, 2000) > 0
    times = board.gpio.wait_train(8)
    offsets = [round(t - t0, 6) for t in times]
    assert len(times) == 20
    # A train that woke late catches up at once, so toggles may share a stamp
    # at a float's resolution; they never go back.
    assert all(b >= a for a, b in zip(times, times[1:])), offsets
    assert all(t >= t0 + (k + 1) * 0.002 - 0.001 for k, t in enumerate(times)), offsets
    assert times[-1] - t0 < 10, offsets
    assert board.gpio.state(8)["level"] == 0       # an even count ends where it began


def test_level_and_direction_belong_to_the_pin(board):
    board.gpio.set_level(50, 1)                    # not exported: still the pin's level
    assert sh_ok(board, "echo 50 > export; cat gpio50/value") == "1\n"
    sh_ok(board, "echo 51 > export; echo high > gpio51/direction; echo 1 > gpio51/active_low; "
                 "echo 51 > unexport; echo 51 > export")
    assert board.gpio.state(51) == {
        "exported": True, "direction": "out", "edge": "none", "active_low": 0,
        "value": 1, "level": 1, "can_irq": True, "claimed": False}


def test_fail_reads(board):
    board.gpio.fail_reads(6, 2, "ETIMEDOUT")
    out = sh(board, "echo 6 > export; cat gpio6/value; cat gpio6/value; cat gpio6/value")
    assert out.stdout == "0\n"
    assert out.stderr.count("Connection timed out") == 2
    board.gpio.fail_reads(6, 1)
    assert "Input/output error" in sh(board, "cat gpio6/value").stderr


def test_can_irq_and_claim_at_run_time(board):
    board.gpio.set_can_irq(5, False)
    board.gpio.set_claimed(6, True)
    assert sh_ok(board, "echo 5 > export; ls gpio5") == LINE_FILES.replace("edge\n", "")
    assert "Device or resource busy" in sh(board, "echo 6 > export").stderr
    board.gpio.set_claimed(6, False)
    board.gpio.set_can_irq(5, True)
    assert sh_ok(board, "echo 6 > export; echo 5 > unexport; echo 5 > export; ls gpio5") == LINE_FILES
    with pytest.raises(SimError):
        board.gpio.set_claimed(6, True)            # exported through sysfs already


def test_oplog_records_every_operation(board):
    board.gpio.oplog(clear=True)
    sh(board, "echo 3 > export; echo 3 > export; cat gpio4/value")
    log = board.gpio.oplog()
    writes = [(e["file"], e["line"], e["text"], e["errno"]) for e in log if e["op"] == "write"]
    assert writes == [("export", 3, "3\n", None), ("export", 3, "3\n", "EBUSY")]
    assert any((e["file"], e["line"], e["op"], e["errno"]) == ("gpio4", 4, "lookup", "ENOENT") for e in log)
    opens = [e for e in log if e["op"] == "open"]
    assert opens[0]["file"] == "export" and opens[0]["text"] == "w"
    assert all(abs(e["t"] - time.time()) < 60 for e in log)
    board.gpio.oplog(clear=True)
    assert not any(e["op"] == "write" for e in board.gpio.oplog())


def test_control_refusals(board):
    sh_ok(board, "echo 60 > export; echo out > gpio60/direction")
    for call in (lambda: board.gpio.set_level(60, 1),
                 lambda: board.gpio.edge_train(60, 2, 1000),
                 lambda: board.gpio.set_level(160, 1),
                 lambda: board.gpio.state(-1),
                 lambda: board.gpio.fail_reads(61, 1, "ENOSUCH"),
                 lambda: board.ctl("gpio", "bogus")):
        with pytest.raises(SimError):
            call()
    board.gpio.edge_train(61, 1000, 100000)
    with pytest.raises(SimError):
        board.gpio.edge_train(61, 2, 1000)         # one train per line at a time
    with pytest.raises(TimeoutError):
        board.gpio.wait_train(61, timeout=0.2)
