"""The state directories of running boards and lines, /run/boardsim/<id>.

Each holds an owner file from the moment its id is taken (the pid and start
time of the process that made it) and, once the board is up, a registry
record (board.json) that `boardsim station` and `boardsim ctl` find it by.
The owner file lets a later process tell a board whose owner has died
(boardsim.sweep) from one that is still being set up.

This process's open boards and lines are closed at interpreter exit.
"""

import atexit
import json
import os
import secrets
import threading

from .errors import SimError

STATE_ROOT = "/run/boardsim"
REGISTRY_NAME = "board.json"
OWNER_NAME = "owner"


def state_dir(board_id):
    return os.path.join(STATE_ROOT, board_id)


def registry_path(board_id):
    return os.path.join(STATE_ROOT, board_id, REGISTRY_NAME)


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name in parentheses may hold spaces: fields follow the last ")".
    return stat[stat.rindex(")") + 2:].split()


def start_time(pid):
    """The process's start time in clock ticks since boot (a pid and its
    start time name one process, also after the pid is reused), or None."""
    fields = _stat(pid)
    return None if fields is None else int(fields[19])


def process_alive(pid, started=None):
    """Whether the process pid (started at `started`, if known) still runs;
    a zombie has died."""
    fields = _stat(pid)
    return (fields is not None and fields[0] != "Z"
            and (started is None or int(fields[19]) == started))


def _write_json(path, record):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=1)
    os.rename(tmp, path)


def new_state_dir(prefix):
    """Makes /run/boardsim/<prefix><hex> for a fresh id, owned by this
    process; returns the id."""
    os.makedirs(STATE_ROOT, exist_ok=True)
    for _ in range(100):
        name = prefix + secrets.token_hex(3)
        try:
            os.mkdir(state_dir(name), 0o755)
        except FileExistsError:
            continue
        pid = os.getpid()
        _write_json(os.path.join(state_dir(name), OWNER_NAME),
                    {"owner_pid": pid, "owner_start": start_time(pid)})
        return name
    raise SimError(f"no free board id under {STATE_ROOT}")


def write_registry(board_id, record):
    """Publishes a running board's record; the owner's identity goes with it."""
    pid = os.getpid()
    _write_json(registry_path(board_id),
                {"id": board_id, "owner_pid": pid, "owner_start": start_time(pid), **record})


def read_json(path):
    with open(path) as f:
        return json.load(f)


def load_registry(board_id):
    """The registry record of a running board (written by its owner)."""
    try:
        return read_json(registry_path(board_id))
    except (OSError, ValueError) as e:
        raise SimError(f"no running board {board_id!r}: {e}") from e


_open = set()
_open_lock = threading.Lock()


def opened(thing):
    """Closes thing (a board or line) at interpreter exit unless it was
    closed before."""
    with _open_lock:
        _open.add(thing)


def closed(thing):
    with _open_lock:
        _open.discard(thing)


@atexit.register
def _close_all():
    with _open_lock:
        things = list(_open)
    for thing in things:
        try:
            thing.close()
        except SimError:
            pass
