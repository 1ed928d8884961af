"""Where the board bundles are (one per board architecture, armhf and
arm64), and scripts run by a bundle architecture's python3 inside a board:
under qemu-user with that architecture's sysroot on the simulated board,
natively on the arm64 kernel board, whose userland is the armhf sysroot."""

import os
import re

from support import paths
from support.scripts import BoardScript

BUNDLE_DIR = paths.BUNDLE_DIR
with open(os.path.join(paths.REPO, "meson.build")) as _f:
    VERSION = re.search(r"version : '([^']+)'", _f.read()).group(1)

# Per architecture: the multiarch triplet, qemu-user, and the ELF class and
# machine of its modules.
ARCHES = {
    "armhf": {"triplet": "arm-linux-gnueabihf", "qemu": "qemu-arm-static",
              "elf_class": 1, "machine": 40},
    "arm64": {"triplet": "aarch64-linux-gnu", "qemu": "qemu-aarch64-static",
              "elf_class": 2, "machine": 183},
}
MODULES = ("pinbus", "pinwatch", "railmeter")
# CPython's stable ABI: one build per architecture for every Python 3 from
# 3.9 on.
SUFFIX = ".abi3.so"
PURE = ("powerrail", "railcapture")  # pure Python beside railmeter


def top(arch):
    return f"boardkit-{VERSION}-{arch}"


def tarball(arch):
    return os.path.join(BUNDLE_DIR, top(arch) + ".tar.gz")


def sysroot(arch):
    return os.path.join(BUNDLE_DIR, f"sysroot-{arch}")



# The armhf bundle, which the arm64 kernel board's userland runs.
TOP = top("armhf")
TARBALL = tarball("armhf")
SYSROOT = sysroot("armhf")
# Its python3 (under qemu-user) and the site-packages directory install.sh is
# told to use for it.
BOARD_PYTHON = os.path.join(SYSROOT, "python3-qemu")
SITE = "/usr/lib/python3/dist-packages"


def arm_script(board, script, module_dir, arch="armhf"):
    """A Python script run by the sysroot's python3.11 of arch inside a
    board, with module_dir on its path."""
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(module_dir),
           "PYTHONDONTWRITEBYTECODE": "1", "PYTHONUNBUFFERED": "1", "LC_ALL": "C"}
    return BoardScript(board, [*arm_runner(board, arch), str(script)], env)


def arm_runner(board, arch="armhf"):
    """The words that run the sysroot's python3.11 of arch on a board: under
    qemu-user on the simulated one, natively on the arm64 kernel board (whose
    userland the armhf sysroot is)."""
    if getattr(board, "arch", None) == "arm64":
        assert arch == "armhf", "the arm64 kernel board's userland is armhf"
        return ["/usr/bin/python3.11"]
    root = sysroot(arch)
    return [ARCHES[arch]["qemu"], "-L", root, os.path.join(root, "usr", "bin", "python3.11")]
