"""One boardsimd process: started on a mount directory and a control socket,
waited for until it prints "ready", and stopped again ("sim quit", then
SIGTERM, then SIGKILL). It ends with the process that started it."""

import os
import select
import subprocess
import time

from . import procs
from .client import ControlClient
from .errors import SimError

READY_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0


def option_text(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (list, tuple)):
        return ",".join(str(v) for v in value)
    return str(value)


class Daemon:
    def __init__(self, build_dir, mount_dir, control_path, options, log_path):
        self.path = os.path.join(build_dir, "sim", "boardsimd", "boardsimd")
        self.control_path = control_path
        self.log_path = log_path
        self.proc = None
        self.client = None
        if not os.access(self.path, os.X_OK):
            raise SimError(f"boardsimd not built: {self.path} (set BUILD_DIR or build_dir)")
        argv = [self.path, "--mount", mount_dir, "--control", control_path]
        argv += [f"--{k}={option_text(v)}" for k, v in options.items()]
        with open(log_path, "wb") as log:
            # Its own session: a terminal's ^C must not kill the daemon under
            # the commands that still use its files; stop() ends it, and the
            # death of its owner sends it the SIGTERM it unmounts on.
            self.proc = procs.tied_popen(argv, "TERM", stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=log,
                                         start_new_session=True)
        try:
            self._wait_ready()
        except BaseException:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)
            raise
        finally:
            self.proc.stdout.close()
        self.client = ControlClient(control_path)

    @property
    def pid(self):
        return self.proc.pid

    def _wait_ready(self):
        seen = b""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + READY_TIMEOUT
        while b"ready\n" not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimError(f"boardsimd not ready after {READY_TIMEOUT:g} s: {self.log_tail()}")
            readable, _, _ = select.select([fd], [], [], left)
            if readable:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.proc.wait(timeout=STOP_TIMEOUT)
                    raise SimError(f"boardsimd exited with status {self.proc.returncode}: "
                                   f"{self.log_tail()}")
                seen += chunk

    def log_tail(self):
        return procs.log_tail(self.log_path, 2000, "(no message)")

    def stop(self):
        """Asks the daemon to quit, then signals it; raises SimError if it
        ended with a failure status."""
        quitting = False
        if self.client is not None:
            self.client.timeout = STOP_TIMEOUT  # a hung daemon gets SIGTERM next
            try:
                self.client.ctl("sim", "quit")
                quitting = True
            except SimError:
                pass
            self.client.close()
            self.client = None
        if self.proc is None:
            return
        steps = [self.proc.terminate, self.proc.kill]
        for action in [None] + steps if quitting else steps:
            if action:
                action()
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
                break
            except subprocess.TimeoutExpired:
                continue
        if self.proc.returncode not in (0, None):
            raise SimError(f"boardsimd ended with status {self.proc.returncode}: {self.log_tail()}")
