"""One simulated board: its daemon, its namespaces, and the commands run on it.

A Board starts boardsimd on a state directory of its own (daemon.Daemon),
builds a network namespace for the board with eth0 joined to the production
station's namespace (network.BoardNetwork, network.Station: 10.37.0.1/24 and
10.37.0.2/24 for a lone board; a Line's boards share one station), and runs
commands inside the board through bubblewrap, which puts the daemon's files
at the board's fixed paths in a private mount namespace (same pid namespace,
same user, so the daemon sees the caller's real pid and uid). close() takes
all of it down again, also after errors and at interpreter exit.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import time

from . import procs, state, update_script
from .client import ControlClient
from .daemon import STOP_TIMEOUT, Daemon
from .eeprom import EepromControl
from .errors import SimError
from .gpio import GpioControl
from .i2c import I2cControl
from .network import BoardNetwork, Station, board_ip, kill_netns_processes, station_ip

BOARD_IP = board_ip(0)
STATION_IP = station_ip(0)

EEPROM_SIZE = 256
# The EEPROM's client directory (the EEPROM device's mount), which
# /sys/class/i2c-dev/i2c-5/device/5-0050 reaches through the I2C device's
# sysfs links.
EEPROM_DEVICE_DIR = "/sys/devices/platform/fe5e0000.i2c/i2c-5/5-0050"
I2C_NODE = "/dev/i2c-3"

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_MNT_DETACH = 2
_ISOLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolate.py")
_FOREGROUND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "foreground.py")


def default_build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(_REPO, "build")


PIN_DEVICES = ("gpio", "eeprom", "i2c")


def pin_options(pin):
    """boardsimd's "<device>-cpus" options for {device: CPU or [CPUs]}."""
    options = {}
    for device, cpus in (pin or {}).items():
        if device not in PIN_DEVICES:
            raise SimError(f"cannot pin {device!r}: the devices are {', '.join(PIN_DEVICES)}")
        options[f"{device}-cpus"] = cpus if isinstance(cpus, (list, tuple)) else [cpus]
    return options


def mounts_under(path):
    """Mount points at or below path in this mount namespace, deepest first."""
    found = []
    prefix = path.rstrip("/") + "/"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split(" ")[4]
            point = point.encode().decode("unicode_escape")  # \040 and friends
            if point == path or point.startswith(prefix):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def detach_mount(point):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.umount2(point.encode(), _MNT_DETACH)


class BoardProcess(subprocess.Popen):
    """A command running inside the board.

    self.pid is bubblewrap's, which runs the command as its only child and
    exits with the command's status (128 + N when the command died by signal
    N). send_signal() and terminate() reach the command itself; kill() ends
    the command's whole process group.
    """

    def command_pid(self, timeout=5.0):
        """The pid of the command (bubblewrap's child once it has exec'd)."""
        deadline = time.monotonic() + timeout
        while True:
            # self.pid runs ip, then isolate.py, then bwrap, whose child is
            # bwrap too until it execs the command.
            try:
                sandbox = os.readlink(f"/proc/{self.pid}/exe")
            except OSError:
                sandbox = ""
            children = self._children() if os.path.basename(sandbox) == "bwrap" else []
            for child in children:
                try:
                    if os.readlink(f"/proc/{child}/exe") != sandbox:
                        return child
                except OSError:
                    continue
            if self.poll() is not None or time.monotonic() > deadline:
                raise SimError(f"the board command (bwrap pid {self.pid}) has no running command")
            time.sleep(0.005)

    def _children(self):
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def send_signal(self, sig):
        self.poll()
        if self.returncode is not None:
            return
        try:
            os.kill(self.command_pid(), sig)
        except (ProcessLookupError, SimError):
            pass

    def signal_group(self, sig):
        """Sends sig to the command's process group, but not to bubblewrap,
        which would die of it and take the command with it."""
        self.poll()
        if self.returncode is not None:
            return
        try:
            group = os.getpgid(self.command_pid())
        except (OSError, SimError):
            return
        if group != self.pid:  # a group of its own (foreground=True)
            procs.kill_group(group, sig)
            return
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                if int(stat[stat.rindex(")") + 2:].split()[2]) == self.pid:
                    os.kill(int(entry), sig)
            except (OSError, ValueError):
                continue

    def kill(self):
        self.poll()
        if self.returncode is None:
            procs.kill_group(self.pid)


class Board(procs.BoardCommands, update_script.Scripted):
    """A simulated board; use it as a context manager or call close()."""

    process_class = BoardProcess

    def __init__(self, eth0=True, i2c=True, update_script="exit:0",
                 options=None, build_dir=None, pin=None, station=None, index=0):
        """pin: {device: CPU or [CPUs]} for "gpio", "eeprom" and "i2c": the
        device's threads (its filesystem's loop, and GPIO's edge trains) run
        on those CPUs only, e.g. pin={"i2c": 3} beside a sampler on CPU 3.
        station and index are a Line's: the shared station namespace and the
        board's place on the line, which sets its addresses."""
        self.eth0 = bool(eth0)
        self.i2c_node = bool(i2c)
        self.build_dir = os.path.abspath(build_dir or default_build_dir())
        self._options = dict(options or {})
        self._options.update(pin_options(pin))
        self._closed = False
        self._daemon = None
        self._network = None
        self._station = station
        self._own_station = station is None
        self._controls = {}
        self.id = state.new_state_dir("bs")
        self.state_dir = state.state_dir(self.id)
        self.mount_dir = os.path.join(self.state_dir, "mnt")
        self.root_dir = os.path.join(self.state_dir, "root")
        self.control_path = os.path.join(self.state_dir, "control")
        self.board_netns = self.id + "-b"
        self.station_netns = station.name if station else self.id + "-s"
        self.board_ip = board_ip(index)
        self.station_ip = station_ip(index)
        self.index = index
        self._script_log = os.path.join(self.state_dir, "update-script.log")
        self.daemon_log = os.path.join(self.state_dir, "boardsimd.log")
        self._bring_up({"BOARDSIM_ID": self.id, "BOARDSIM_CONTROL": self.control_path},
                       self._start, update_script)

    # -- set-up -----------------------------------------------------------

    def _start(self, script_mode):
        os.mkdir(self.root_dir, 0o700)
        os.mkdir(self.mount_dir, 0o755)
        if "eeprom-image" not in self._options:
            image = os.path.join(self.state_dir, "eeprom.bin")
            with open(image, "wb") as f:
                f.write(b"\xff" * EEPROM_SIZE)
            self._options["eeprom-image"] = image
        self.eeprom_image = os.path.abspath(str(self._options["eeprom-image"]))
        self.set_update_script(script_mode)
        if self._own_station:
            self._station = Station(self.station_netns)
        self._network = BoardNetwork(self.board_netns, self._station, self.index, self.eth0)
        self._daemon = Daemon(self.build_dir, self.mount_dir, self.control_path, self._options,
                              self.daemon_log)
        self._write_registry()

    def _write_registry(self):
        state.write_registry(self.id, {
            "daemon_pid": self._daemon.pid,
            "control": self.control_path,
            "board_netns": self.board_netns,
            "station_netns": self.station_netns,
            "state_dir": self.state_dir,
            "root_dir": self.root_dir,
            "eeprom_image": self.eeprom_image,
            "board_ip": self.board_ip,
            "station_ip": self.station_ip,
            "eth0": self.eth0,
        })

    # -- commands ---------------------------------------------------------

    def board_command(self, argv, kw=None):
        """The full command line that runs argv inside the board; with
        foreground=True in kw, in a process group of its own that takes the
        terminal (see foreground.py); binds=[(host path, board path)] in kw
        puts files of the caller's over the board's own."""
        argv = procs.command_argv(argv)
        binds = (kw or {}).pop("binds", ())
        if (kw or {}).pop("foreground", False):
            argv = [sys.executable, "-I", "-S", _FOREGROUND, *argv]
        mnt = self.mount_dir
        # bwrap starts from a mount tree that other boards' set-up and
        # teardown cannot change under it (see isolate.py).
        cmd = ["ip", "netns", "exec", self.board_netns,
               sys.executable, "-I", "-S", _ISOLATE, self.id, "--",
               "bwrap", "--bind", "/", "/", "--dev", "/dev"]
        if self.i2c_node:
            cmd += ["--bind", f"{mnt}/i2c/i2c-3", I2C_NODE]
        cmd += ["--bind", f"{mnt}/i2c/i2c-5", "/dev/i2c-5"]
        # ip netns exec has mounted a sysfs of the board's namespace on /sys,
        # whose devices/virtual/net holds the board's network devices (all of
        # them virtual); a link leads there from the fresh class directory,
        # so that sysfs stays mounted once, as tools that look it up in
        # /proc/mounts expect.
        # The GPIO class's entries link into the banks' device directories,
        # which stand in for the host's platform devices.
        # The I2C adapters' directories, which the EEPROM's file is bound
        # into, stand in for the controllers' platform devices too.
        cmd += ["--tmpfs", "/sys/class",
                "--symlink", "../devices/virtual/net", "/sys/class/net",
                "--bind", f"{mnt}/gpio/class", "/sys/class/gpio",
                "--bind", f"{mnt}/i2c/class", "/sys/class/i2c-dev",
                "--tmpfs", "/sys/bus",
                "--bind", f"{mnt}/i2c/bus", "/sys/bus/i2c/devices",
                "--tmpfs", "/sys/devices/platform",
                "--bind", f"{mnt}/gpio/pinctrl", "/sys/devices/platform/pinctrl",
                "--bind", f"{mnt}/i2c/fe5c0000.i2c", "/sys/devices/platform/fe5c0000.i2c",
                "--bind", f"{mnt}/i2c/fe5e0000.i2c", "/sys/devices/platform/fe5e0000.i2c",
                "--bind", f"{mnt}/eeprom", EEPROM_DEVICE_DIR,
                "--bind", self.root_dir, "/root"]
        for source, path in binds:  # a later bind over a path wins
            cmd += ["--bind", source, path]
        cmd += ["--die-with-parent", "--", *argv]
        return cmd

    # -- control ----------------------------------------------------------

    def ctl(self, *words):
        """One raw control request; returns the reply's text after "ok "."""
        if self._daemon is None or self._daemon.client is None:
            raise SimError(f"board {self.id} is not running")
        return self._daemon.client.ctl(*words)

    def open_client(self):
        """A control connection of its own, for requests that block."""
        return ControlClient(self.control_path)

    def _control(self, name, make):
        if name not in self._controls:
            self._controls[name] = make()
        return self._controls[name]

    @property
    def gpio(self):
        return self._control("gpio", lambda: GpioControl(self.ctl, self.open_client))

    @property
    def eeprom(self):
        return self._control("eeprom", lambda: EepromControl(self.ctl))

    @property
    def i2c(self):
        return self._control("i2c", lambda: I2cControl(self.ctl))

    # -- teardown ---------------------------------------------------------

    def close(self):
        """Ends every command, the daemon, the mounts and the namespaces, and
        removes the state directory. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        try:
            procs.teardown(f"board {self.id}", (
                self._kill_commands, self._stop_daemon, self._detach_leftovers,
                self._delete_netns, self._remove_state))
        finally:
            state.closed(self)

    def _kill_commands(self):
        started = self._commands.kill()
        # Anything else still living in the board's network namespace (a
        # command that left its group, say) goes with the namespace; a
        # board's own station goes with the board.
        for net in (self._network, self._station if self._own_station else None):
            if net is not None:
                kill_netns_processes([net.name])
        self._commands.reap(started, STOP_TIMEOUT)

    def _stop_daemon(self):
        if self._daemon is not None:
            self._daemon.stop()

    def _detach_leftovers(self):
        for point in mounts_under(self.state_dir):
            detach_mount(point)

    def _delete_netns(self):
        failed = []
        for net in (self._network, self._station if self._own_station else None):
            try:
                if net is not None:
                    net.close()
            except SimError as e:
                failed.append(str(e))
        if failed:
            raise SimError("; ".join(failed))

    def _remove_state(self):
        left = mounts_under(self.state_dir)
        if left:
            raise SimError(f"mounts left, keeping {self.state_dir}: {left}")
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def __repr__(self):
        return f"<Board {self.id} {'closed' if self._closed else 'running'}>"
