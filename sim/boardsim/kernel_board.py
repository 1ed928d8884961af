"""A board on a real Linux kernel in a virtual machine (qemu, TCG).

KernelBoard has Board's API where the real kernel allows it. The guest boots
the board kernel built by sim/kernel/build.sh (build-kernel/<arch>/): gpio-sim
chips at the board's GPIO numbers, the project's I2C module (bus 3 with the
INA226 monitors, bus 5 with the AT24C02 under the at24 driver), eth0 on a tap
device whose host end, station0 (10.37.0.2/24), lives in the station's
network namespace, and the host's tree shared read-only over 9p, with the
board's own /root and the host's /tmp shared writable. Commands run in the
guest through its agent (sim/kernel/agent.py), reached over a user-mode link
of qemu that only forwards the agent's port on the station namespace's
loopback.

The control words of the FUSE board's daemon that a real kernel can honour
are translated (so GpioControl, I2cControl and EepromControl work unchanged);
the others (operation logs, fault injection, timing models) raise SimError,
as boardsim.verbs says.
"""

import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from . import procs, state, update_script, verbs
from .board import BOARD_IP, STATION_IP, BoardProcess, default_build_dir
from .eeprom import EepromControl
from .errors import SimError
from .gpio import GpioControl
from .i2c import I2cControl
from .network import Station, in_netns

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KERNEL_DIR = os.path.join(_REPO, "sim", "kernel")
sys.path.insert(0, KERNEL_DIR)

from vmproto import AGENT_PORT  # noqa: E402

ARCHES = ("x86_64", "arm64")
BOOT_TIMEOUT = 120.0
AGENT_MAC = "52:54:00:00:be:ef"
_FUSE_ONLY_OPTIONS = {"eeprom-timing", "i2c-timing", "gpio-noirq", "gpio-claimed"}
SINE_POINTS = 64
CPUS = 4  # as the RK3568's Cortex-A55 cluster


def default_kernel_dir(arch):
    return os.path.join(os.environ.get("BUILD_KERNEL_DIR") or os.path.join(_REPO, "build-kernel"), arch)


def _qemu_argv(arch, kdir, append, shares, eth0):
    if arch == "x86_64":
        argv = ["qemu-system-x86_64", "-M", "pc", "-cpu", "max", "-accel", "tcg,thread=multi"]
        nic, fs = "virtio-net-pci", "virtio-9p-pci"
        append = "console=ttyS0 " + append
    else:
        argv = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53", "-accel", "tcg,thread=multi"]
        nic, fs = "virtio-net-pci", "virtio-9p-pci"
        append = "console=ttyAMA0 " + append
    argv += ["-m", "512", "-smp", str(CPUS), "-nodefaults", "-no-user-config", "-display", "none",
             "-no-reboot", "-kernel", os.path.join(kdir, "kernel"),
             "-initrd", os.path.join(kdir, "initramfs.cpio.gz"), "-append", append]
    if eth0:
        argv += ["-netdev", "tap,id=eth0,ifname=station0,script=no,downscript=no",
                 "-device", f"{nic},netdev=eth0,mac=52:54:00:37:00:01"]
    argv += ["-netdev", f"user,id=agent,restrict=on,net=10.0.2.0/24,"
                        f"hostfwd=tcp:127.0.0.1:{AGENT_PORT}-10.0.2.15:{AGENT_PORT}",
             "-device", f"{nic},netdev=agent,mac={AGENT_MAC}"]
    for i, (tag, path, ro) in enumerate(shares):
        argv += ["-fsdev", f"local,id=fs{i},path={path},security_model=passthrough,"
                           f"multidevs=remap{',readonly=on' if ro else ''}",
                 "-device", f"{fs},fsdev=fs{i},mount_tag={tag}"]
    return argv


def _module_order(directory, name):
    """[(module, path)] for module NAME and what it depends on, dependencies
    first, from the depends= entries of each file's .modinfo."""
    files = {}
    for entry in os.listdir(directory) if os.path.isdir(directory) else ():
        if entry.endswith(".ko"):
            files[entry[:-3].replace("-", "_")] = os.path.join(directory, entry)
    order, seen = [], set()

    def visit(mod, chain):
        if mod in seen:
            return
        if mod not in files or mod in chain:
            raise SimError(f"no module {mod} in {directory} (make kernels)")
        with open(files[mod], "rb") as f:
            found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", f.read())
        for dep in (found.group(1).decode().split(",") if found else ()):
            if dep:
                visit(dep, chain | {mod})
        seen.add(mod)
        order.append((mod, files[mod]))

    visit(name, frozenset())
    return order


def _round(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def wave_table(kind, params):
    """A FUSE board waveform as the module's table: (mode, period_ns, points)
    with points [(t_ns, value)]."""
    p = [float(x) for x in params]
    want = {"const": 1, "ramp": 2, "steps": 3, "sine": 3}
    if kind in want and len(p) != want[kind]:
        raise SimError(f"{kind} takes {want[kind]} parameter(s)")
    big = 1 << 30

    def clip(v):
        return 0 if v != v else _round(max(-big, min(big, v)))

    if kind == "const":
        return "step", 0, [(0, clip(p[0]))]
    if kind == "steps":
        if not p[2] > 0:
            raise SimError("steps needs a period above 0")
        half = _round(p[2] * 1e9)
        return "step", 2 * half, [(0, clip(p[0])), (half, clip(p[1]))]
    if kind == "ramp":
        v0, rate = p
        if rate == 0:
            return "step", 0, [(0, clip(v0))]
        # A line through (0, v0) from far below to far above 16 bits, either
        # side of the start.
        span = _round(min((abs(v0) + 70000) / abs(rate), 1e9) * 1e9)
        return "linear", 0, [(-span, clip(v0 - rate * span / 1e9)), (0, clip(v0)),
                             (span, clip(v0 + rate * span / 1e9))]
    if kind == "sine":
        mid, amp, freq = p
        if freq == 0:
            return "step", 0, [(0, clip(mid))]
        period = _round(1e9 / abs(freq))
        sign = 1 if freq > 0 else -1
        pts = [(period * i // SINE_POINTS,
                clip(mid + sign * amp * math.sin(2 * math.pi * i / SINE_POINTS)))
               for i in range(SINE_POINTS + 1)]
        return "linear", period, pts
    if kind in ("table", "linear"):
        if not p or len(p) % 2 or any(p[i] < p[i - 2] for i in range(2, len(p), 2)):
            raise SimError(f"{kind} takes T0 V0 [T1 V1 ...] with times in ascending order")
        pts = [(_round(p[i] * 1e9), clip(p[i + 1])) for i in range(0, len(p), 2)]
        return ("linear" if kind == "linear" else "step"), 0, pts
    raise SimError(f"unknown waveform: {kind} (const, steps, ramp, sine, table, linear)")


def wave_eval(table, start_ns, now_ns):
    """The shunt register (0..65535) as the module computes it at now_ns."""
    mode, period, pts = table
    t = now_ns - start_ns
    if period > 0:
        t %= period
    value = pts[-1][1]
    if t < pts[0][0]:
        value = pts[0][1]
    else:
        for (t0, v0), (t1, v1) in zip(pts, pts[1:]):
            if t >= t1:
                continue
            if mode != "linear" or t1 == t0:
                value = v0
            else:
                dv = v1 - v0
                mag = abs(dv) * (t - t0) // (t1 - t0)
                value = v0 + (-mag if dv < 0 else mag)
            break
    return max(-32768, min(32767, value)) & 0xFFFF


class KernelBoardProcess(BoardProcess):
    """A command in the virtual machine: self.pid is the host-side relay's,
    which passes signals on and exits with the command's status."""

    def command_pid(self, timeout=5.0):
        raise SimError("a command on the kernel board has no host pid")

    def send_signal(self, sig):
        self.poll()
        if self.returncode is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    # The relay signals the command's process group in the guest.
    signal_group = send_signal


class KernelBoard(procs.BoardCommands, update_script.Scripted):
    """A board on a real kernel (arch "x86_64" or "arm64"); see the module's
    text for what it has. Use it as a context manager or call close()."""

    process_class = KernelBoardProcess

    def __init__(self, eth0=True, i2c=True, update_script="exit:0", options=None,
                 build_dir=None, arch="x86_64", kernel_dir=None, sysroot=None,
                 init_scripts=False):
        if arch not in ARCHES:
            raise SimError(f"no kernel board for {arch!r} ({', '.join(ARCHES)})")
        self.arch = arch
        self.kernel_dir = os.path.abspath(kernel_dir or default_kernel_dir(arch))
        self.eth0 = bool(eth0)
        self.i2c_node = bool(i2c)
        self.board_ip = BOARD_IP
        self.station_ip = STATION_IP
        self.build_dir = os.path.abspath(build_dir or default_build_dir())
        self.cpus = CPUS
        self.boot_seconds = None
        self.eeprom_image = None  # the chip's bytes live in the guest: use eeprom.read
        self._options = dict(options or {})
        self._closed = False
        self._controls = {}
        self._station = None
        self._qemu = None
        self._waves = {}
        # The arm64 board runs the board's armhf userland: the bundle's
        # sysroot, or another root filesystem (sysroot=DIR) with a python3.
        # init_scripts: its /etc/init.d/S??* are started at boot, as
        # BusyBox's rcS does.
        self.sysroot = None
        self.init_scripts = bool(init_scripts)
        if arch == "arm64":
            bundle = os.environ.get("BUNDLE_DIR") or os.path.join(_REPO, "build-bundle")
            self.sysroot = os.path.abspath(sysroot or os.path.join(bundle, "sysroot-armhf"))
            if not os.path.exists(os.path.join(self.sysroot, "usr", "bin", "python3")):
                raise SimError(f"no armhf sysroot in {self.sysroot} (make bundle)")
        self.id = state.new_state_dir("bk")
        self.state_dir = state.state_dir(self.id)
        self.root_dir = os.path.join(self.state_dir, "root")
        self.station_netns = self.id + "-s"
        self.console_log = os.path.join(self.state_dir, "console.log")
        self._script_log = os.path.join(self.state_dir, "update-script.log")
        self._bring_up({"BOARDSIM_ID": self.id}, self._start, update_script)

    # -- set-up -----------------------------------------------------------

    def _start(self, script_mode):
        for key in self._options:
            if key in _FUSE_ONLY_OPTIONS:
                raise SimError(f"option {key} exists only on the FUSE board")
        for name in ("kernel", "initramfs.cpio.gz"):
            if not os.path.exists(os.path.join(self.kernel_dir, name)):
                raise SimError(f"no {self.arch} board kernel in {self.kernel_dir} (make kernels)")
        os.mkdir(self.root_dir, 0o700)
        image = self._options.pop("eeprom-image", None)
        self._initial_image = b"\xff" * 256
        if image is not None:
            with open(image, "rb") as f:
                self._initial_image = f.read()
        self.set_update_script(script_mode)
        self._make_network()
        self._boot()
        self._write_registry()

    def _make_network(self):
        self._station = Station(self.station_netns, tap=self.eth0)

    def _boot(self):
        opts = {"python": self._guest_python(), "agent": os.path.join(KERNEL_DIR, "agent.py"),
                "state": self.state_dir, "agent_mac": AGENT_MAC}
        if "ina226" in self._options:
            opts["ina226"] = str(self._options["ina226"])
        if not self.i2c_node:
            opts["i2c_off"] = "1"
        if self.arch == "arm64":
            opts["sysroot"] = self.sysroot
            opts["repo"] = _REPO
        if self.init_scripts:
            opts["rc"] = "1"
        append = "quiet panic=-1 maxcpus=1 " + " ".join(f"boardsim.{k}={v}" for k, v in opts.items())
        shares = [("host", "/", True), ("tmp", "/tmp", False), ("root", self.root_dir, False),
                  ("state", self.state_dir, False)]
        argv = ["ip", "netns", "exec", self.station_netns] + \
            _qemu_argv(self.arch, self.kernel_dir, append, shares, self.eth0)
        started = time.monotonic()
        with open(self.console_log, "wb") as log:
            # The machine ends with the process that started it.
            self._qemu = procs.tied_popen(argv + ["-serial", "stdio"], "KILL",
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                          start_new_session=True)
        self._wait_agent(started)
        self.boot_seconds = time.monotonic() - started
        self._set_clock()
        if self._initial_image != b"\xff" * 256:
            self._call("eeprom_write", 0, self._initial_image[:256].hex())

    def _set_clock(self):
        """Sets the guest's CLOCK_REALTIME to the host's, so that time stamps
        taken on either side compare: the host's time half a round trip
        after sending is what the guest sets (the better of a few tries)."""
        best = None
        for _ in range(3):
            sent = time.monotonic_ns()
            offset = self._call("clock_offset", time.time_ns())
            trip = time.monotonic_ns() - sent
            if best is None or trip < best[0]:
                best = (trip, offset)
        self._call("clock_adjust", -best[1] + best[0] // 2)

    def _guest_python(self):
        return "/usr/bin/python3"

    def _wait_agent(self, started):
        # qemu's forwarder accepts a connection before the guest's side does:
        # only an answered call shows the agent is up.
        while True:
            try:
                self._call("ping", timeout=2)
                return
            except (OSError, SimError, ValueError):
                pass
            if self._qemu.poll() is not None:
                raise SimError(f"qemu ended with status {self._qemu.returncode}: {self._log_tail()}")
            if time.monotonic() - started > BOOT_TIMEOUT:
                raise SimError(f"board kernel not up after {BOOT_TIMEOUT:g} s: {self._log_tail()}")
            time.sleep(0.1)

    def _connect(self, timeout=30):
        def connect():
            s = socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=timeout)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        # Inside the guest (a command's own "boardsim ctl") the agent is local.
        if not os.path.exists(f"/run/netns/{self.station_netns}") and os.path.exists(
                "/sys/kernel/boardsim_i2c"):
            return connect()
        return in_netns(self.station_netns, connect)

    @classmethod
    def attach(cls, record):
        """A control-only handle on a running kernel board, from its registry
        record (for boardsim ctl, on the host or inside the board): ctl() and
        the device classes, not its commands or teardown."""
        board = cls.__new__(cls)
        board.id = record["id"]
        board.arch = record["arch"]
        board.station_netns = record["station_netns"]
        board._waves = {}
        board._controls = {}
        return board

    def _call(self, fn, *args, timeout=30):
        sock = self._connect(timeout)
        try:
            sock.sendall(json.dumps({"op": "call", "fn": fn, "args": list(args)}).encode() + b"\n")
            reply = sock.makefile("rb").readline()
        finally:
            sock.close()
        if not reply:
            raise SimError(f"board {self.id}: the agent closed the connection ({fn})")
        reply = json.loads(reply)
        if "error" in reply:
            raise SimError(reply["error"])
        return reply["ok"]

    def _log_tail(self):
        return procs.log_tail(self.console_log, 3000, "(no console output)")

    def _write_registry(self):
        """What boardsim station --board ID needs (and a note of the rest)."""
        state.write_registry(self.id, {
            "arch": self.arch, "qemu_pid": self._qemu.pid, "station_netns": self.station_netns,
            "state_dir": self.state_dir, "root_dir": self.root_dir,
            "board_ip": self.board_ip, "station_ip": self.station_ip})

    # -- commands ---------------------------------------------------------

    def board_command(self, argv, kw=None):
        """The host command line that runs argv in the guest (in kw's cwd,
        which the guest's agent changes to)."""
        cwd = (kw or {}).pop("cwd", None)
        if (kw or {}).pop("foreground", False) and os.isatty(0):
            # The relay holds the terminal and passes its signals on.
            kw["preexec_fn"] = procs.take_terminal
        return ["ip", "netns", "exec", self.station_netns, sys.executable, "-S",
                os.path.join(KERNEL_DIR, "vm_exec.py"), "127.0.0.1", str(AGENT_PORT),
                os.path.abspath(cwd or os.getcwd()), json.dumps(procs.command_argv(argv))]

    @property
    def gpio(self):
        return self._controls.setdefault("gpio", GpioControl(self.ctl))

    @property
    def eeprom(self):
        return self._controls.setdefault("eeprom", EepromControl(self.ctl))

    @property
    def i2c(self):
        return self._controls.setdefault("i2c", I2cControl(self.ctl))

    # -- control ----------------------------------------------------------

    def ctl(self, *words):
        """The FUSE board's control words, as far as a real kernel has them."""
        words = [str(w) for w in words]
        if len(words) < 2:
            raise SimError("a request needs a device and a verb")
        device, verb, args = words[0], words[1], words[2:]
        boards = verbs.boards_of(device, verb)
        if boards == verbs.FUSE:
            raise SimError(f"{device} {verb} exists only on the FUSE board")
        if boards is None:
            raise SimError(f"unknown request on the kernel board: {device} {verb}")
        result = getattr(self, f"_ctl_{device}_{verb}")(*args)
        return "" if result is None else result

    def _ctl_sim_ping(self):
        self._call("ping")

    def _ctl_gpio_set(self, line, level):
        self._call("pull", int(line, 0), int(level, 0))

    def _ctl_gpio_train(self, line, count, period_us, *closed_loop):
        if closed_loop:
            raise SimError("closed-loop trains (handshake=, stall_ms=) exist only on the FUSE board")
        return str(self._call("train", int(line, 0), int(count, 0), int(period_us, 0)))

    def _ctl_gpio_train_status(self, line):
        return json.dumps(self._call("train_status", int(line, 0)))

    def _ctl_gpio_train_wait(self, line, timeout_ms="10000"):
        deadline = time.monotonic() + int(timeout_ms, 0) / 1000
        while True:
            status = self._call("train_status", int(line, 0))
            if status["done"]:
                del status["times"]
                return json.dumps(status)
            if time.monotonic() > deadline:
                raise SimError(f"train on line {line} still running after {timeout_ms} ms")
            time.sleep(0.01)

    def _ctl_gpio_state(self, line):
        return json.dumps(self._call("state", int(line, 0)))

    def _ctl_gpio_pollers(self, line):
        return json.dumps(self._call("pollers", int(line, 0)))

    def _ina226(self):
        """addr -> (start_ns, pointer, {reg: value}) as the module reports them now."""
        regs = (0, 1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF)
        found = {}
        for row in self._call("ina226").split("\n"):
            if row:
                f = row.split()
                found[int(f[0], 16)] = (int(f[1]), int(f[2], 16),
                                        dict(zip(regs, (int(x, 16) for x in f[3:]))))
        return found

    def _i2c(self, *words):
        self._call("i2c", " ".join(str(w) for w in words))

    def _ctl_i2c_add_device(self, addr, kind="ina226"):
        if kind != "ina226":
            raise SimError(f"unknown device kind {kind}")
        self._i2c("add", addr)

    def _ctl_i2c_remove_device(self, addr):
        self._i2c("remove", addr)

    def _ctl_i2c_devices(self):
        return json.dumps(sorted(self._ina226()))

    def _ctl_i2c_reset(self, addr):
        self._i2c("reset", addr)

    def _ctl_i2c_set_reg(self, addr, reg, value):
        self._i2c("set", addr, reg, value)
        if int(reg, 0) == 1:
            self._waves[int(addr, 0)] = ("step", 0, [(0, (int(value, 0) ^ 0x8000) - 0x8000)])

    def _ctl_i2c_get_reg(self, addr, reg):
        found = self._ina226().get(int(addr, 0))
        if found is None:
            raise SimError(f"no device at {addr}")
        return str(found[2].get(int(reg, 0), 0))

    def _ctl_i2c_set_waveform(self, addr, kind, *params):
        table = wave_table(kind, params)
        mode, period, pts = table
        self._i2c("wave", addr, mode, period, *[f"{t} {v}" for t, v in pts])
        self._waves[int(addr, 0)] = table
        start_ns = self._ina226()[int(addr, 0)][0]
        return repr(start_ns / 1e9)

    def _ctl_i2c_waveform_at(self, addr, t):
        found = self._ina226().get(int(addr, 0))
        if found is None:
            raise SimError(f"no device at {addr}")
        when = float(t)
        if not abs(when) < 1e11:
            raise SimError(f"not a time: {t}")
        table = self._waves.get(int(addr, 0), ("step", 0, [(0, 0)]))
        return str(wave_eval(table, found[0], _round(when * 1e9)))

    def _ctl_i2c_set_busy(self, addr, flag):
        self._i2c("busy", addr, flag)

    def _ctl_i2c_set_missing_errno(self, name):
        numbers = {"ENXIO": 6, "EREMOTEIO": 121}
        if name not in numbers:
            raise SimError("usage: set_missing_errno ENXIO|EREMOTEIO")
        self._i2c("nak_errno", numbers[name])

    def _ctl_eeprom_read(self, offset="0", length="256"):
        return self._call("eeprom_read", int(offset, 0), int(length, 0))

    def _ctl_eeprom_write(self, offset, data):
        self._call("eeprom_write", int(offset, 0), data)

    def _ctl_eeprom_nak_after(self, pages):
        self._i2c("eeprom_nak_after", pages)

    # -- the kernel's own drivers -------------------------------------------

    def load_driver(self, name):
        """Loads the board kernel's module NAME ("ina2xx", "ina2xx_adc") after
        the modules it depends on, each unless loaded already. Nothing binds
        until a device is made for it (new_device on the bus)."""
        modules = os.path.join(self.kernel_dir, "modules")
        order = _module_order(modules, name.replace("-", "_"))
        # Commands run in a chroot of the host's tree, which the initramfs is
        # not part of: the modules travel over the shared /tmp.
        stage = tempfile.mkdtemp(prefix="boardsim-ko.", dir="/tmp")
        try:
            for mod, path in order:
                shutil.copy(path, os.path.join(stage, mod + ".ko"))
            script = "".join(f"[ -d /sys/module/{mod} ] || insmod {stage}/{mod}.ko || exit 1\n"
                             for mod, _ in order)
            r = self.run(["sh", "-c", script], capture_output=True, text=True, timeout=60)
        finally:
            shutil.rmtree(stage, ignore_errors=True)
        if r.returncode != 0:
            raise SimError(f"loading {name}: {r.stderr.strip()}")

    def unload_driver(self, name):
        """Unloads module NAME (its dependencies stay)."""
        r = self.run(["rmmod", name.replace("-", "_")], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise SimError(f"unloading {name}: {r.stderr.strip()}")

    # -- teardown ---------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            procs.teardown(f"board {self.id}", (self._kill_commands, self._stop_vm,
                                                self._delete_netns, self._remove_state))
        finally:
            state.closed(self)

    def _kill_commands(self):
        self._commands.reap(self._commands.kill())

    def _stop_vm(self):
        if self._qemu is None:
            return
        procs.kill_group(self._qemu.pid)
        self._qemu.wait(timeout=10)

    def _delete_netns(self):
        if self._station is not None:
            self._station.close()

    def _remove_state(self):
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def __repr__(self):
        return f"<KernelBoard {self.arch} {self.id} {'closed' if self._closed else 'running'}>"
