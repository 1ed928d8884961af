"""Host-side helpers of the benchmarks: paths, building the floor programs,
running in-board worker processes, and the statistics every figure uses."""

import os
import pathlib
import select
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(REPO / "sim"))

BUILD = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
OUT = pathlib.Path(os.environ.get("BENCH_OUT", BENCH / "out")).resolve()
PY = "/usr/bin/python3"
FLOOR_SRC = BENCH / "floor"
WORKERS = BENCH / "workers"

FLOOR_PROGRAMS = ("gpio_poll", "i2c_rdwr", "tcp_ok", "tcp_client", "eeprom_write")
CFLAGS = ["-O2", "-Wall", "-Wextra", "-Werror"]


def _stale(target, sources):
    if not target.exists():
        return True
    built = target.stat().st_mtime
    return any(s.stat().st_mtime > built for s in sources)


def _compile(target, sources, extra):
    if _stale(target, sources):
        cmd = ["cc", *CFLAGS, "-o", str(target), *map(str, sources[:1]), *extra]
        subprocess.run(cmd, check=True)


def build_floors():
    """Compile the floor programs and the benchgil module into OUT."""
    OUT.mkdir(parents=True, exist_ok=True)
    header = FLOOR_SRC / "floorlib.h"
    for name in FLOOR_PROGRAMS:
        _compile(OUT / name, [FLOOR_SRC / f"{name}.c", header], [])
    include = subprocess.run([PY, "-c", "import sysconfig;print(sysconfig.get_paths()['include'])"],
                             check=True, capture_output=True, text=True).stdout.strip()
    suffix = subprocess.run([PY, "-c", "import sysconfig;print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            check=True, capture_output=True, text=True).stdout.strip()
    _compile(OUT / f"benchgil{suffix}", [FLOOR_SRC / "gpio_gil.c"],
             ["-shared", "-fPIC", f"-I{include}", "-pthread"])
    return {name: str(OUT / name) for name in FLOOR_PROGRAMS}


def module_env(*subdirs):
    """Environment for an in-board Python worker that imports kit modules."""
    env = dict(os.environ)
    paths = [str(BUILD / d) for d in subdirs] + [str(OUT), str(WORKERS)]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


# ---------------------------------------------------------------- workers


class Worker:
    """An in-board process speaking the bench protocol: it prints "ready",
    the host drives the board, writes "dump", and the worker prints its
    results and exits.  Every wait is bounded."""

    def __init__(self, board, argv, env=None, station=False):
        spawn = board.station_popen if station else board.popen
        self.proc = spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env)
        self.argv = argv
        self._buf = b""

    def wait_ready(self, timeout=20.0):
        line = self._readline(timeout)
        if line.strip() != b"ready":
            err = self._finish(5.0)[1]
            raise RuntimeError(f"{self.argv[0]}: no ready (got {line!r}); stderr: {err[-2000:]!r}")

    def _readline(self, timeout):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = end - time.monotonic()
            if left <= 0:
                return b""
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line

    def _finish(self, timeout):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate(timeout=10)
            raise RuntimeError(f"{self.argv}: timed out; stderr: {err[-2000:]!r}")
        return self._buf + out, err

    def dump(self, timeout=60.0):
        """Ask for the results; returns stdout after "ready" as text."""
        try:
            self.proc.stdin.write(b"dump\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the worker finished by itself
        out, err = self._finish(timeout)
        if self.proc.returncode != 0:
            raise RuntimeError(f"{self.argv}: exit {self.proc.returncode}; stderr: {err[-2000:]!r}")
        return out.decode()


# ---------------------------------------------------------------- statistics


def percentile(values, q):
    """Linear-interpolated percentile, q in 0..100; None for no values."""
    if not values:
        return None
    s = sorted(values)
    if len(s) == 1:
        return s[0]
    pos = (len(s) - 1) * q / 100.0
    lo = int(pos)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (pos - lo)


def spread(values):
    """Median and range over the repeats of one point."""
    vals = [v for v in values if v is not None]
    if not vals:
        return {"median": None, "min": None, "max": None, "n": 0}
    return {"median": statistics.median(vals), "min": min(vals), "max": max(vals), "n": len(vals)}


def pair_latencies(edges, stamps):
    """Stamp minus the simulator's edge time, one value per stamp.

    With as many stamps as edges the i-th stamp belongs to the i-th edge.
    When edges were lost (merged into one wake-up, as sysfs does), each
    stamp is paired with the latest edge at or before it, which makes the
    latency of a lossy run a lower bound."""
    if not stamps or not edges:
        return []
    if len(stamps) == len(edges):
        return [s - e for s, e in zip(stamps, edges)]
    out = []
    j = 0
    for s in stamps:
        while j + 1 < len(edges) and edges[j + 1] <= s:
            j += 1
        out.append(s - edges[j])
    return out


def ratio(value, base):
    if value is None or base in (None, 0):
        return None
    return value / base
