"""Fixtures of the board-bundle tests: the tarballs (built by tools/bundle.sh
when one is missing), the unpacked bundle of each architecture, and scripts
of its python3 on a board."""

import fcntl
import os
import subprocess
import tarfile

import pytest

from support import paths
from support.bundle import ARCHES, BUNDLE_DIR, sysroot, tarball, top
from support.bundle import arm_script as launch_arm_script


@pytest.fixture(scope="session")
def bundles():
    """arch -> the tarball's path; tools/bundle.sh makes them first when one
    is missing (one worker builds, the others wait on the lock)."""
    os.makedirs(BUNDLE_DIR, exist_ok=True)
    with open(os.path.join(BUNDLE_DIR, ".test-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not all(os.path.exists(tarball(a)) and os.path.exists(os.path.join(sysroot(a), ".packages"))
                   for a in ARCHES):
            r = subprocess.run(["sh", os.path.join(paths.REPO, "tools", "bundle.sh")],
                               env=dict(os.environ, BUNDLE_DIR=BUNDLE_DIR),
                               capture_output=True, text=True, timeout=600)
            assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return {a: tarball(a) for a in ARCHES}


@pytest.fixture(params=list(ARCHES))
def bundle_arch(request):
    """The board architecture of the bundle under test (a test module may
    name one)."""
    return request.param


@pytest.fixture
def bundle(bundles, bundle_arch):
    return bundles[bundle_arch]


@pytest.fixture(scope="session")
def unpack(bundles, tmp_path_factory):
    """unpack(arch) -> the unpacked bundle's top directory, unpacked once."""
    done = {}

    def get(arch):
        if arch not in done:
            root = tmp_path_factory.mktemp("bundle-" + arch)
            with tarfile.open(bundles[arch]) as tar:
                if hasattr(tarfile, "data_filter"):
                    tar.extractall(root, filter="data")
                else:
                    tar.extractall(root)
            done[arch] = root / top(arch)
        return done[arch]

    return get


@pytest.fixture
def unpacked(unpack, bundle_arch):
    """The unpacked bundle's top directory."""
    return unpack(bundle_arch)


@pytest.fixture
def arm_script(unpacked, bundle_arch, start_script):
    """arm_script(board, source) -> a running BoardScript of the bundle
    architecture's python3 with the bundle's modules on its path; killed at
    teardown."""
    def start(board, source):
        return start_script(board, source, launch=launch_arm_script,
                            module_dir=unpacked / "python3", arch=bundle_arch)

    return start
