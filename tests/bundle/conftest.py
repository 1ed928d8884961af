"""Fixtures of the board-bundle tests: the tarball (built by tools/bundle.sh
when it is missing), its unpacked contents, and armhf scripts run under
qemu-arm-static with the bundle's armhf python3 sysroot inside a simulated
board."""

import fcntl
import os
import subprocess
import tarfile
import threading
import time

import pytest

import paths

BUNDLE_DIR = os.path.abspath(os.environ.get("BUNDLE_DIR") or os.path.join(paths.REPO, "build-bundle"))
TARBALL = os.path.join(BUNDLE_DIR, "boardkit-armhf.tar.gz")
SYSROOT = os.path.join(BUNDLE_DIR, "sysroot-armhf")
TOP = "boardkit-armhf"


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


class ArmScript:
    """A Python script run by the sysroot's armhf python3.11 under
    qemu-arm-static inside a board, its standard output gathered by line."""

    def __init__(self, board, script, module_dir):
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(module_dir),
               "PYTHONDONTWRITEBYTECODE": "1", "PYTHONUNBUFFERED": "1", "LC_ALL": "C"}
        self.proc = board.popen(["qemu-arm-static", "-L", SYSROOT,
                                 os.path.join(SYSROOT, "usr", "bin", "python3.11"), str(script)],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self._cond = threading.Condition()
        self.lines = []
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()

    def _pump(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, prefix, count=1, timeout=60.0):
        """The first count lines that start with prefix, once they are there."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [ln for ln in self.lines if ln.startswith(prefix)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise AssertionError(f"no {count} x {prefix!r} lines within {timeout:g} s: "
                                         f"{self.lines!r}, stderr {self._stderr()!r}")
                self._cond.wait(min(left, 0.2))

    def _stderr(self):
        if self.proc.poll() is None:
            return "(running)"
        return self.proc.stderr.read().decode(errors="replace")

    def send(self, text="go"):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=60.0):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise AssertionError(f"still running after {timeout:g} s: {self.lines!r}")
        self._reader.join(timeout=10)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def arm_script(unpacked, tmp_path):
    """arm_script(board, source) -> a running ArmScript with the bundle's
    modules on its path; killed at teardown."""
    started = []

    def start(board, source):
        path = tmp_path / f"arm{len(started)}.py"
        path.write_text(source)
        s = ArmScript(board, path, unpacked / "python3")
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()
