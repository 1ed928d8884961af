"""Host-side helpers of the benchmarks: paths, the floor programs, in-board
worker processes, and the statistics every figure uses."""

import os
import pathlib
import statistics
import sys

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
# The simulator's boardsim and the tests' support package (the one module
# environment and the one runner of scripts inside a board).
sys.path[:0] = [str(REPO / "sim"), str(REPO / "tests")]

from support.env import PYTHON as PY, module_env as _module_env  # noqa: E402,F401
from support.scripts import BoardScript  # noqa: E402

BUILD = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build")).resolve()
OUT = pathlib.Path(os.environ.get("BENCH_OUT", BENCH / "out")).resolve()
WORKERS = BENCH / "workers"
# The floor programs and benchgil are Meson targets (bench/floor/meson.build).
FLOOR_BUILD = BUILD / "bench" / "floor"

FLOOR_PROGRAMS = ("gpio_poll", "i2c_rdwr", "tcp_ok", "tcp_client", "eeprom_write")


def floor_programs():
    """The built floor programs by name; make build builds them."""
    found = {name: str(FLOOR_BUILD / name) for name in FLOOR_PROGRAMS}
    missing = [path for path in found.values() if not os.access(path, os.X_OK)]
    if missing:
        raise SystemExit(f"floor programs not built: {', '.join(missing)} (make build)")
    return found


def module_env(*subdirs):
    """Environment for an in-board Python worker that imports kit modules,
    benchgil and the workers' own protocol module."""
    return _module_env("plain", subdirs, extra_paths=[FLOOR_BUILD, WORKERS])


# ---------------------------------------------------------------- workers


class Worker(BoardScript):
    """An in-board process speaking the bench protocol: it prints "ready",
    the host drives the board, writes "dump", and the worker prints its
    results and exits.  Every wait is bounded."""

    def __init__(self, board, argv, env=None, station=False):
        super().__init__(board, argv, env, station=station)

    def wait_ready(self, timeout=20.0):
        try:
            first = self.wait_line("", 1, timeout)[0]
        except AssertionError as e:
            self.kill()
            raise RuntimeError(f"{self.argv[0]}: no ready: {e}") from None
        if first.strip() != "ready":
            self.kill()
            raise RuntimeError(f"{self.argv[0]}: no ready (got {first!r}){self.report()}")

    def dump(self, timeout=60.0):
        """Ask for the results; returns stdout after "ready" as text."""
        try:
            self.send("dump")
        except BrokenPipeError:
            pass  # the worker finished by itself
        try:
            out = self.finish(timeout, expect_status=None)
        except AssertionError as e:
            raise RuntimeError(f"{self.argv}: {e}") from None
        if out.returncode != 0:
            raise RuntimeError(f"{self.argv}: exit {out.returncode}; stderr: {out.stderr[-2000:]!r}")
        return out.stdout.partition("\n")[2]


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
