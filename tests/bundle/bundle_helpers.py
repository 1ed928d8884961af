"""Where the board bundle is, and armhf scripts run under qemu-arm-static
with the bundle's armhf python3 sysroot inside a simulated board."""

import os
import subprocess
import threading
import time

import paths

BUNDLE_DIR = os.path.abspath(os.environ.get("BUNDLE_DIR") or os.path.join(paths.REPO, "build-bundle"))
TARBALL = os.path.join(BUNDLE_DIR, "boardkit-armhf.tar.gz")
SYSROOT = os.path.join(BUNDLE_DIR, "sysroot-armhf")
TOP = "boardkit-armhf"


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
