"""The network namespaces of simulated boards and of the production station.

A Station is the namespace the station's commands run in. On its own it
serves one board over a plain veth pair: the board's eth0 at 10.37.0.1/24,
the station's station0 at 10.37.0.2/24. A station made for a line of boards
(Station.for_line) holds a bridge instead, br0, with one veth end per board
attached to it; board i's eth0 is at 10.37.i.1/24 and br0 carries 10.37.i.2
for each, so one station reaches every board of the line.

A kernel board's station (tap=True) holds a tap device station0
instead, the host end of the virtual machine's eth0.

BoardNetwork is one board's namespace (lo, and eth0 unless the board has
none) joined to a station. in_netns runs Python code in a namespace.
"""

import ctypes
import os
import signal
import subprocess
import threading
import time

from .errors import SimError

PREFIX_LEN = 24
NETNS_DIR = "/run/netns"
LINK_UP_TIMEOUT = 10.0
MAX_LINE = 255          # 10.37.0.x ... 10.37.254.x
CLONE_NEWNET = 0x40000000


def board_ip(index):
    return f"10.37.{index}.1"


def station_ip(index):
    return f"10.37.{index}.2"


def ip(*args):
    r = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SimError(f"ip {' '.join(args)}: {r.stderr.strip()}")


def in_netns(ns, fn, timeout=None):
    """fn() run on a thread that has entered network namespace ns; sockets it
    makes stay in ns (setns changes only the calling thread)."""
    result = {}

    def body():
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"setns {ns}")
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            result["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(timeout)
    if "error" in result:
        raise result["error"]
    if "value" not in result:
        raise SimError(f"no answer from network namespace {ns} within {timeout} s")
    return result["value"]


def wait_link_up(ns, dev, timeout=LINK_UP_TIMEOUT):
    """Until the kernel's link watch has seen the carrier, a device keeps its
    noop queue and drops what is sent: wait for it."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(["ip", "-n", ns, "-o", "link", "show", "dev", dev],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if " state UP " in r.stdout:
            return
        if time.monotonic() > deadline:
            raise SimError(f"{dev} in {ns} not up after {timeout:g} s: {r.stdout.strip()}")
        time.sleep(0.01)


def pids_in_netns(ns):
    """Processes whose network namespace is the named one."""
    try:
        target = os.stat(os.path.join(NETNS_DIR, ns))
    except OSError:
        return []
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            st = os.stat(f"/proc/{entry}/ns/net")
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (target.st_dev, target.st_ino):
            pids.append(int(entry))
    return pids


def kill_netns_processes(namespaces, rounds=50):
    """SIGKILLs every process living in the namespaces until none is left
    (a bounded number of rounds)."""
    for _ in range(rounds):
        pids = [p for ns in namespaces for p in pids_in_netns(ns)]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


def delete_netns(namespaces):
    failed = []
    for ns in namespaces:
        r = subprocess.run(["ip", "netns", "delete", ns], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if r.returncode != 0:
            failed.append(f"{ns}: {r.stderr.strip()}")
    if failed:
        raise SimError("ip netns delete " + ", ".join(failed))


class Station:
    """The station's network namespace: for one board, or with a bridge for
    a line of boards."""

    BRIDGE = "br0"

    def __init__(self, name, bridged=False, tap=False):
        self.name = name
        self.bridged = bridged
        self._made = False
        ip("netns", "add", name)
        self._made = True
        ip("-n", name, "link", "set", "lo", "up")
        if bridged:
            ip("-n", name, "link", "add", self.BRIDGE, "type", "bridge")
            ip("-n", name, "link", "set", self.BRIDGE, "up")
        if tap:
            ip("-n", name, "tuntap", "add", "dev", "station0", "mode", "tap")
            ip("-n", name, "addr", "add", f"{station_ip(0)}/{PREFIX_LEN}", "dev", "station0")
            ip("-n", name, "link", "set", "station0", "up")

    @classmethod
    def for_line(cls, name):
        return cls(name, bridged=True)

    def attach(self, index, board_ns, dev="eth0"):
        """Gives the board namespace its eth0, the veth peer of a station end
        (station0 for a lone board, sb<index> on the bridge for a line)."""
        end = f"sb{index}" if self.bridged else "station0"
        ip("-n", board_ns, "link", "add", dev, "type", "veth", "peer", "name", end,
           "netns", self.name)
        ip("-n", board_ns, "addr", "add", f"{board_ip(index)}/{PREFIX_LEN}", "dev", dev)
        ip("-n", board_ns, "link", "set", dev, "up")
        if self.bridged:
            ip("-n", self.name, "link", "set", end, "master", self.BRIDGE)
            ip("-n", self.name, "addr", "add", f"{station_ip(index)}/{PREFIX_LEN}", "dev", self.BRIDGE)
        else:
            ip("-n", self.name, "addr", "add", f"{station_ip(index)}/{PREFIX_LEN}", "dev", end)
        ip("-n", self.name, "link", "set", end, "up")
        wait_link_up(board_ns, dev)
        wait_link_up(self.name, end)
        if self.bridged:
            wait_link_up(self.name, self.BRIDGE)

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def close(self):
        """Kills what still runs in the namespace and deletes it."""
        if not self._made:
            return
        self._made = False
        kill_netns_processes([self.name])
        delete_netns([self.name])


class BoardNetwork:
    """One board's network namespace, with eth0 joined to the station (its
    own, or a line's shared one) unless eth0 is False."""

    def __init__(self, name, station, index=0, eth0=True):
        if not 0 <= index < MAX_LINE:
            raise SimError(f"a line holds boards 0 to {MAX_LINE - 1}, not {index}")
        self.name = name
        self.station = station
        self.index = index
        self.board_ip = board_ip(index)
        self.station_ip = station_ip(index)
        self._made = False
        ip("netns", "add", name)
        self._made = True
        ip("-n", name, "link", "set", "lo", "up")
        if eth0:
            station.attach(index, name)

    def close(self):
        """Kills what still runs in the namespace and deletes it (its eth0
        and the station's end of it go with it)."""
        if not self._made:
            return
        self._made = False
        kill_netns_processes([self.name])
        delete_netns([self.name])
