"""Helpers of the reliability tests: the builds under test (plain, ASan+UBSan,
TSan), a boardtag service whose output goes to a file (long runs print far
more than a pipe holds), and module scenarios run with any of the builds."""

import glob
import os
import subprocess
import sys
import threading

import paths
from module_env import module_env as shared_module_env, runtime_library

HERE = os.path.dirname(os.path.abspath(__file__))
for _sub in ("boardtag", "gpio", "railmeter"):
    _dir = os.path.join(paths.REPO, "tests", _sub)
    if _dir not in sys.path:
        sys.path.append(_dir)

import boardtag_helpers  # noqa: E402
import gpio_scenarios  # noqa: E402
from boardtag_helpers import DEFAULT_SIGPIPE, Service  # noqa: E402

BUILD_TSAN_DIR = os.path.abspath(os.environ.get("BUILD_TSAN_DIR")
                                 or os.path.join(paths.REPO, "build-tsan"))
TSAN_SUPPRESSIONS = os.path.join(HERE, "tsan.supp")

# kind: (environment variable, build directory)
MODULE_BUILDS = {
    "plain": ("BUILD_DIR", paths.BUILD_DIR),
    "asan": ("BUILD_SAN_DIR", paths.BUILD_SAN_DIR),
    "tsan": ("BUILD_TSAN_DIR", BUILD_TSAN_DIR),
}

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "WARNING: ThreadSanitizer", "ThreadSanitizer: reported")


def module_build_missing(kind, subdir, module):
    """Why the module of that build cannot be used, or None."""
    variable, build = MODULE_BUILDS[kind]
    if glob.glob(os.path.join(build, subdir, module + "*.so")):
        return None
    return f"no {kind} build of {module} in {build} (set {variable})"


def _aslr_off_works():
    try:
        return subprocess.run(["setarch", os.uname().machine, "-R", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def module_env(kind, subdirs):
    env = shared_module_env([os.path.join(MODULE_BUILDS[kind][1], s) for s in subdirs],
                            asan=kind == "asan")
    if kind == "tsan":
        env["LD_PRELOAD"] = runtime_library("libtsan.so")
        env["TSAN_OPTIONS"] = (f"suppressions={TSAN_SUPPRESSIONS}:halt_on_error=0:"
                               "exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0")
    return env


def module_argv(kind, script):
    argv = [gpio_scenarios.PYTHON, str(script)]
    # The TSan runtime of gcc 12 needs the address layout of a kernel with
    # fewer random bits than some have; without randomisation it always fits.
    if kind == "tsan" and _aslr_off_works():
        argv = ["setarch", os.uname().machine, "-R", *argv]
    return argv


class ModuleScenario(gpio_scenarios.Scenario):
    """A scenario script (gpio_scenarios.PRELUDE + body) run with the modules
    of one build; finish() also fails on any sanitizer report."""

    def __init__(self, board, script, kind, subdirs=("gpio", "railmeter")):
        self.asan = kind != "plain"
        self.kind = kind
        self._cond = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self.proc = board.popen(module_argv(kind, script), env=module_env(kind, subdirs),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
        for t in self._readers:
            t.start()

    def finish(self, timeout=120.0, expect_status=0):
        out = super().finish(timeout=timeout, expect_status=None)
        for mark in SANITIZER_MARKS:
            assert mark not in out.stderr, out.stderr[-8000:]
        if expect_status is not None:
            assert out.returncode == expect_status, (out.returncode, out.stdout[-2000:],
                                                     out.stderr[-4000:])
        return out


class LoggedService(Service):
    """boardtag eth in a board with its output in a file instead of a pipe."""

    def __init__(self, board, tool, log_path, args=("eth",), prefix=()):
        self.board = board
        self.log_path = str(log_path)
        self._log = open(self.log_path, "wb")
        argv = [*DEFAULT_SIGPIPE, *prefix, *tool.argv(*args)]
        self.proc = board.popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                stderr=subprocess.STDOUT)
        self.clients = []
        self.stdout = self.stderr = None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def fd_count(self):
        """Open descriptors of the service process itself."""
        return len(os.listdir(f"/proc/{self.proc.command_pid()}/fd"))

    def finish(self, timeout=boardtag_helpers.EXIT_TIMEOUT):
        self.proc.wait(timeout=timeout)
        for client in self.clients:
            client.close()
        self._log.close()
        return self.proc.returncode, self.output()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=boardtag_helpers.EXIT_TIMEOUT)
        for client in self.clients:
            client.close()
        self._log.close()
