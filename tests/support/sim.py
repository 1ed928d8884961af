"""Python snippets run inside a simulated board by the simulator's tests."""

import os
import textwrap
import time

from support.env import PYTHON as PY
from support.scripts import RUN_TIMEOUT, run_py  # noqa: F401

T = RUN_TIMEOUT  # the older name, still used by some modules

# call(f, *args): f's result (bytes as hex), or the errno's name when it raises.
CALL = textwrap.dedent("""
    import errno
    def call(f, *a):
        try:
            r = f(*a)
            return r.hex() if isinstance(r, bytes) else r
        except OSError as e:
            return errno.errorcode[e.errno]
""")


def netns_names():
    """The network namespaces there are (by name)."""
    return set(os.listdir("/run/netns")) if os.path.isdir("/run/netns") else set()


def alive(pid):
    """Whether pid runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout=RUN_TIMEOUT):
    """Whether predicate() came true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
