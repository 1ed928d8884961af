"""Fixtures of the board-bundle tests: the tarball (built by tools/bundle.sh
when it is missing), its unpacked contents, and armhf scripts on a board."""

import fcntl
import os
import subprocess
import tarfile

import pytest

from support import paths
from support.bundle import BUNDLE_DIR, SYSROOT, TARBALL, TOP
from support.bundle import arm_script as launch_arm_script


@pytest.fixture(scope="session")
def bundle():
    """The tarball's path; tools/bundle.sh makes it first when it is missing
    (one worker builds, the others wait on the lock)."""
    os.makedirs(BUNDLE_DIR, exist_ok=True)
    with open(os.path.join(BUNDLE_DIR, ".test-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(TARBALL) and os.path.exists(os.path.join(SYSROOT, ".packages"))):
            r = subprocess.run(["sh", os.path.join(paths.REPO, "tools", "bundle.sh")],
                               env=dict(os.environ, BUNDLE_DIR=BUNDLE_DIR),
                               capture_output=True, text=True, timeout=280)
            assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return TARBALL


@pytest.fixture(scope="session")
def unpacked(bundle, tmp_path_factory):
    """The unpacked bundle's top directory."""
    root = tmp_path_factory.mktemp("bundle")
    with tarfile.open(bundle) as tar:
        tar.extractall(root, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(root)
    return root / TOP


@pytest.fixture
def arm_script(unpacked, start_script):
    """arm_script(board, source) -> a running BoardScript of the bundle's
    armhf python3 with the bundle's modules on its path; killed at teardown."""
    def start(board, source):
        return start_script(board, source, launch=launch_arm_script,
                            module_dir=unpacked / "python3")

    return start
