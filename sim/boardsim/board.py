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

import atexit
import ctypes
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import update_script
from .client import ControlClient
from .daemon import STOP_TIMEOUT, Daemon
from .eeprom import EepromControl
from .errors import SimError
from .gpio import GpioControl
from .i2c import I2cControl
from .network import BoardNetwork, Station, board_ip, kill_netns_processes, station_ip

BOARD_IP = board_ip(0)
STATION_IP = station_ip(0)
STATE_ROOT = "/run/boardsim"
REGISTRY_NAME = "board.json"

EEPROM_SIZE = 256
# The EEPROM's client directory (the EEPROM device's mount), which
# /sys/class/i2c-dev/i2c-5/device/5-0050 reaches through the I2C device's
# sysfs links.
EEPROM_DEVICE_DIR = "/sys/devices/platform/fe5e0000.i2c/i2c-5/5-0050"
I2C_NODE = "/dev/i2c-3"

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_MNT_DETACH = 2
_ISOLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolate.py")

_open_boards = set()
_open_lock = threading.Lock()


def default_build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(_REPO, "build")


def registry_path(board_id):
    return os.path.join(STATE_ROOT, board_id, REGISTRY_NAME)


def load_registry(board_id):
    """The registry record of a running board (written by its owner)."""
    try:
        with open(registry_path(board_id)) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise SimError(f"no running board {board_id!r}: {e}") from e


PIN_DEVICES = ("gpio", "eeprom", "i2c")


def pin_options(pin):
    """boardsimd's "<device>-cpus" options for {device: CPU or [CPUs]}."""
    options = {}
    for device, cpus in (pin or {}).items():
        if device not in PIN_DEVICES:
            raise SimError(f"cannot pin {device!r}: the devices are {', '.join(PIN_DEVICES)}")
        options[f"{device}-cpus"] = cpus if isinstance(cpus, (list, tuple)) else [cpus]
    return options


def new_state_dir():
    """Makes /run/boardsim/<id> for a fresh id; returns the id."""
    os.makedirs(STATE_ROOT, exist_ok=True)
    for _ in range(100):
        name = "bs" + secrets.token_hex(3)
        try:
            os.mkdir(os.path.join(STATE_ROOT, name), 0o755)
        except FileExistsError:
            continue
        return name
    raise SimError(f"no free board id under {STATE_ROOT}")


def _mounts_under(path):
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


def _detach_mount(point):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.umount2(point.encode(), _MNT_DETACH)


def _kill_group(pgid, sig=signal.SIGKILL):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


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

    def kill(self):
        self.poll()
        if self.returncode is None:
            _kill_group(self.pid)


class Board:
    """A simulated board; use it as a context manager or call close()."""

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
        self._procs = []
        self._procs_lock = threading.Lock()
        self._daemon = None
        self._network = None
        self._station = station
        self._own_station = station is None
        self._controls = {}
        self.id = new_state_dir()
        self.state_dir = os.path.join(STATE_ROOT, self.id)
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
        with _open_lock:
            _open_boards.add(self)
        try:
            self._start(update_script)
        except BaseException:
            self.close()
            raise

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
        record = {
            "id": self.id,
            "owner_pid": os.getpid(),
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
        }
        tmp = registry_path(self.id) + ".new"
        with open(tmp, "w") as f:
            json.dump(record, f, indent=1)
        os.rename(tmp, registry_path(self.id))

    # -- commands ---------------------------------------------------------

    def board_command(self, argv):
        """The full command line that runs argv inside the board."""
        mnt = self.mount_dir
        # bwrap starts from a mount tree that other boards' set-up and
        # teardown cannot change under it (see isolate.py).
        cmd = ["ip", "netns", "exec", self.board_netns,
               sys.executable, "-I", "-S", _ISOLATE, self.id, "--",
               "bwrap", "--bind", "/", "/", "--dev", "/dev"]
        if self.i2c_node:
            cmd += ["--bind", f"{mnt}/i2c/i2c-3", I2C_NODE]
        cmd += ["--bind", f"{mnt}/i2c/i2c-5", "/dev/i2c-5"]
        # ip netns exec has mounted a sysfs of the board's namespace on /sys;
        # its class/net is the one eth0 shows up in.
        # The GPIO class's entries link into the banks' device directories,
        # which stand in for the host's platform devices.
        # The I2C adapters' directories, which the EEPROM's file is bound
        # into, stand in for the controllers' platform devices too.
        cmd += ["--tmpfs", "/sys/class",
                "--bind", "/sys/class/net", "/sys/class/net",
                "--bind", f"{mnt}/gpio/class", "/sys/class/gpio",
                "--bind", f"{mnt}/i2c/class", "/sys/class/i2c-dev",
                "--tmpfs", "/sys/bus",
                "--bind", f"{mnt}/i2c/bus", "/sys/bus/i2c/devices",
                "--tmpfs", "/sys/devices/platform",
                "--bind", f"{mnt}/gpio/pinctrl", "/sys/devices/platform/pinctrl",
                "--bind", f"{mnt}/i2c/fe5c0000.i2c", "/sys/devices/platform/fe5c0000.i2c",
                "--bind", f"{mnt}/i2c/fe5e0000.i2c", "/sys/devices/platform/fe5e0000.i2c",
                "--bind", f"{mnt}/eeprom", EEPROM_DEVICE_DIR,
                "--bind", self.root_dir, "/root",
                "--die-with-parent", "--", *self._argv(argv)]
        return cmd

    def station_command(self, argv):
        return ["ip", "netns", "exec", self.station_netns, *self._argv(argv)]

    @staticmethod
    def _argv(argv):
        if isinstance(argv, (str, bytes)):
            return ["sh", "-c", os.fsdecode(argv)]
        return [os.fspath(a) if not isinstance(a, str) else a for a in argv]

    def popen(self, argv, **kw):
        """subprocess.Popen of argv inside the board (a string runs through
        sh -c). Returns a BoardProcess."""
        return self._spawn(BoardProcess, self.board_command(argv), argv, kw)

    def station_popen(self, argv, **kw):
        """subprocess.Popen of argv in the station's network namespace."""
        return self._spawn(subprocess.Popen, self.station_command(argv), argv, kw)

    def run(self, argv, **kw):
        """subprocess.run of argv inside the board; returns CompletedProcess."""
        return self._run(self.popen, argv, **kw)

    def station_run(self, argv, **kw):
        """subprocess.run of argv in the station's network namespace."""
        return self._run(self.station_popen, argv, **kw)

    def _spawn(self, cls, full, argv, kw):
        if self._closed:
            raise SimError(f"board {self.id} is closed")
        env = dict(os.environ if kw.get("env") is None else kw["env"])
        env.setdefault("BOARDSIM_ID", self.id)
        env.setdefault("BOARDSIM_CONTROL", self.control_path)
        kw["env"] = env
        # A group of its own, so that close() ends whatever the command left
        # running; the session (and a terminal) stays the caller's.
        if "start_new_session" not in kw and "process_group" not in kw:
            kw["process_group"] = 0
        with self._procs_lock:
            proc = cls(full, **kw)
            self._procs.append(proc)
        proc.board_argv = argv
        return proc

    @staticmethod
    def _run(popen, argv, input=None, capture_output=False, timeout=None,
             check=False, **kw):
        if capture_output:
            kw["stdout"] = kw["stderr"] = subprocess.PIPE
        if input is not None:
            kw["stdin"] = subprocess.PIPE
        with popen(argv, **kw) as proc:
            try:
                out, err = proc.communicate(input, timeout=timeout)
            except subprocess.TimeoutExpired as exc:
                _kill_group(proc.pid)
                exc.stdout, exc.stderr = proc.communicate()
                raise
            except BaseException:
                _kill_group(proc.pid)
                raise
        done = subprocess.CompletedProcess(argv, proc.returncode, out, err)
        if check:
            done.check_returncode()
        return done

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

    def set_update_script(self, mode):
        """"absent" | "noexec" | "exit:N" | "signal:N" (see boardsim.update_script)."""
        update_script.install(self.root_dir, mode, self._script_log)

    def update_script_runs(self):
        """How many times the update script has run on this board."""
        return update_script.count_runs(self._script_log)

    # -- teardown ---------------------------------------------------------

    def close(self):
        """Ends every command, the daemon, the mounts and the namespaces, and
        removes the state directory. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        problems = []
        for step in (self._kill_commands, self._stop_daemon, self._detach_leftovers,
                     self._delete_netns, self._remove_state):
            try:
                step()
            except Exception as e:  # go on: every later step still frees something
                problems.append(f"{step.__name__}: {e}")
        with _open_lock:
            _open_boards.discard(self)
        if problems:
            raise SimError(f"board {self.id} teardown: " + "; ".join(problems))

    def _kill_commands(self):
        with self._procs_lock:
            procs = list(self._procs)
        for proc in procs:
            if proc.poll() is None:
                _kill_group(proc.pid)
        # Anything else still living in the board's network namespace (a
        # command that left its group, say) goes with the namespace; a
        # board's own station goes with the board.
        for net in (self._network, self._station if self._own_station else None):
            if net is not None:
                kill_netns_processes([net.name])
        for proc in procs:
            try:
                proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass

    def _stop_daemon(self):
        if self._daemon is not None:
            self._daemon.stop()

    def _detach_leftovers(self):
        for point in _mounts_under(self.state_dir):
            _detach_mount(point)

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
        left = _mounts_under(self.state_dir)
        if left:
            raise SimError(f"mounts left, keeping {self.state_dir}: {left}")
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._closed else "running"
        return f"<Board {self.id} {state}>"


@atexit.register
def _close_all():
    with _open_lock:
        boards = list(_open_boards)
    for board in boards:
        try:
            board.close()
        except SimError:
            pass
