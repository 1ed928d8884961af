"""Where the board bundle is, and armhf scripts run under qemu-arm-static
with the bundle's armhf python3 sysroot inside a simulated board."""

import os
import re

from support import paths
from support.scripts import BoardScript

BUNDLE_DIR = paths.BUNDLE_DIR
with open(os.path.join(paths.REPO, "meson.build")) as _f:
    VERSION = re.search(r"version : '([^']+)'", _f.read()).group(1)
TOP = f"boardkit-{VERSION}-armhf"
TARBALL = os.path.join(BUNDLE_DIR, TOP + ".tar.gz")
SYSROOT = os.path.join(BUNDLE_DIR, "sysroot-armhf")


def arm_script(board, script, module_dir):
    """A Python script run by the sysroot's armhf python3.11 inside a board,
    with module_dir on its path."""
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(module_dir),
           "PYTHONDONTWRITEBYTECODE": "1", "PYTHONUNBUFFERED": "1", "LC_ALL": "C"}
    return BoardScript(board, [*arm_runner(board), str(script)], env)


def arm_runner(board):
    """The words that run the sysroot's armhf python3.11 on a board: under
    qemu-arm-static on the simulated one, natively on the arm64 kernel board
    (whose userland the sysroot is)."""
    if getattr(board, "arch", None) == "arm64":
        return ["/usr/bin/python3.11"]
    return ["qemu-arm-static", "-L", SYSROOT, os.path.join(SYSROOT, "usr", "bin", "python3.11")]
