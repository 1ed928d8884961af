"""Removes what boards and lines left behind when their owner process died
without closing them (SIGKILL, an out-of-memory kill, a CI time-out).

The daemon and the virtual machine end with their owner by themselves
(procs.tied_popen); their network namespaces, mounts and state directories
stay until a sweep. A state directory is its owner's as long as that
process runs (its pid and start time, state.process_alive), and a directory
without any owner record yet is one being set up, unless it is old.
"""

import fcntl
import os
import shutil
import signal
import time

from . import state
from .board import detach_mount, mounts_under
from .errors import SimError
from .network import NETNS_DIR, delete_netns, kill_netns_processes

# A state directory still without owner record after this long was left by
# a process that died while making it.
UNOWNED_AGE = 600.0
STOP_TIMEOUT = 5.0
# Where boardsim run and line note what their sweep at start removed.
SWEEP_LOG = os.path.join(state.STATE_ROOT, "sweep.log")
HELPERS = (("daemon_pid", "boardsimd"), ("qemu_pid", "qemu"))


def _record(path):
    for name in (state.REGISTRY_NAME, state.OWNER_NAME):
        try:
            return state.read_json(os.path.join(path, name))
        except (OSError, ValueError):
            continue
    return None


def _abandoned(path):
    """The directory's record if its owner is gone, else None."""
    record = _record(path)
    if record is None:
        try:
            age = time.time() - os.stat(path).st_mtime
        except OSError:
            return None
        return {} if age > UNOWNED_AGE else None
    if state.process_alive(record.get("owner_pid", 0), record.get("owner_start")):
        return None
    return record


def _helper_of(pid, path):
    """Whether pid is still a helper started for the board at path (its
    command line names the board's state directory)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return path.encode() in f.read()
    except OSError:
        return False


def _stop(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + STOP_TIMEOUT
        while time.monotonic() < deadline:
            if not state.process_alive(pid):
                return
            time.sleep(0.02)


def _remove(name, record):
    path = state.state_dir(name)
    done = []
    for key, what in HELPERS:
        pid = record.get(key)
        if pid and _helper_of(pid, path):
            _stop(pid)
            done.append(f"{what} {pid}")
    names = {record.get("board_netns"), record.get("station_netns"), name + "-b", name + "-s"}
    # A line's boards name the line's station: it goes with the line.
    if record.get("station_netns") and not record["station_netns"].startswith(name):
        names.discard(record["station_netns"])
    names = sorted(n for n in names if n and os.path.exists(os.path.join(NETNS_DIR, n)))
    if names:
        kill_netns_processes(names)
        try:
            delete_netns(names)
        except SimError:
            pass
        done.append("namespaces " + " ".join(names))
    mounts = mounts_under(path)
    for point in mounts:
        detach_mount(point)
    if mounts:
        done.append(f"{len(mounts)} mounts")
    if mounts_under(path):
        raise SimError(f"mounts left, keeping {path}")
    shutil.rmtree(path, ignore_errors=True)
    done.append(path)
    owner = record.get("owner_pid")
    whose = f"of dead owner {owner}" if owner else "without owner"
    return f"removed {name} {whose}: " + ", ".join(done)


def sweep():
    """Removes every board and line whose owner has died; returns a line of
    text for each, saying what went."""
    if not os.path.isdir(state.STATE_ROOT):
        return []
    removed = []
    with open(os.path.join(state.STATE_ROOT, ".sweep.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Lines first: their boards' namespaces hang on the line's station.
        names = sorted(os.listdir(state.STATE_ROOT), key=lambda n: (not n.startswith("ln"), n))
        for name in names:
            path = state.state_dir(name)
            if name.startswith(".") or not os.path.isdir(path):
                continue
            record = _abandoned(path)
            if record is None:
                continue
            try:
                removed.append(_remove(name, record))
            except (OSError, SimError) as e:
                removed.append(f"could not remove {name}: {e}")
    return removed
