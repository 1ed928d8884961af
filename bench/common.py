"""Host-side helpers of the benchmarks: paths, the floor programs, the
rig's CPUs, CPU and steal readings, system-call counting, in-board worker
processes, and the statistics every figure uses."""

import os
import pathlib
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
from boardsim.modules import PYTHON as PY, module_env as _module_env  # noqa: F401
from boardsim.scripts import BoardScript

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


# ---------------------------------------------------------------- the rig


def usable_cpu(cpu):
    """CPU if this process may run there, else None (a small machine runs
    the rig unpinned)."""
    try:
        return cpu if cpu in os.sched_getaffinity(0) else None
    except OSError:
        return None


def pinned(cpu, argv):
    """ARGV run on CPU alone (taskset execs it: same pid), or as it is when
    CPU is None."""
    return argv if cpu is None else ["taskset", "-c", str(cpu), *argv]


def cpu_stat():
    """The CPU time counters of /proc/stat, "cpu" (the machine) and "cpuN",
    in clock ticks: name -> list."""
    out = {}
    try:
        with open("/proc/stat") as f:
            for row in f:
                if not row.startswith("cpu"):
                    break
                name, *vals = row.split()
                out[name] = [int(v) for v in vals]
    except (OSError, ValueError):
        pass
    return out


def steal_ticks(before, after, cpus=None):
    """(steal, total) ticks between two cpu_stat readings over CPUS (None:
    the whole machine)."""
    names = ["cpu"] if not cpus else [f"cpu{c}" for c in cpus]
    steal = total = 0
    for name in names:
        a, b = before.get(name), after.get(name)
        if not a or not b or len(a) < 8:
            continue
        delta = [y - x for x, y in zip(a, b)]
        steal += delta[7]
        total += sum(delta[:8])
    return steal, total


def share(pair):
    steal, total = pair
    return steal / total if total > 0 else None


NOTES = []


def note_once(text):
    """A remark about this run for the report (each text once)."""
    if text not in NOTES:
        NOTES.append(text)
        print(f"[bench] {text}", file=sys.stderr, flush=True)


def end_process(proc, sig=signal.SIGKILL, timeout=10):
    """Sends SIG to PROC if it still runs and reaps it; a process that does
    not end by TIMEOUT is killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


def _read(path):
    with open(path) as f:
        return f.read()


def proc_usage(pid):
    """A process's CPU use so far, read from outside: "cpu_ns" and
    "wait_ns" (time run and time waited for a CPU, summed over its live
    threads' schedstat), "nvcsw" and "nivcsw" (their context switches) and
    "ticks" (user and system clock ticks of the whole process, exited
    threads included: coarse, for the split only)."""
    out = {"cpu_ns": 0, "wait_ns": 0, "nvcsw": 0, "nivcsw": 0, "tids": {}}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            run, wait, _ = _read(f"/proc/{pid}/task/{tid}/schedstat").split()
            status = _read(f"/proc/{pid}/task/{tid}/status")
        except (OSError, ValueError):
            continue  # the thread ended meanwhile
        out["cpu_ns"] += int(run)
        out["wait_ns"] += int(wait)
        out["tids"][tid] = (int(run), int(wait))
        for row in status.splitlines():
            if row.startswith("voluntary_ctxt_switches:"):
                out["nvcsw"] += int(row.split()[1])
            elif row.startswith("nonvoluntary_ctxt_switches:"):
                out["nivcsw"] += int(row.split()[1])
    fields = _read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    out["ticks"] = [int(fields[11]), int(fields[12])]
    return out


def queued_between(a, b):
    """Run-queue wait (ns) between two proc_usage readings, over the threads
    alive at both (a thread that ended in between is not counted)."""
    return sum(b["tids"][t][1] - a["tids"][t][1] for t in a["tids"] if t in b["tids"])


def usage_delta(a, b):
    d = {k: b[k] - a[k] for k in ("cpu_ns", "wait_ns", "nvcsw", "nivcsw")}
    d["ticks"] = [y - x for x, y in zip(a["ticks"], b["ticks"])]
    return d


class SyscallCount:
    """Counts the system calls of a running process (its threads, and the
    threads and children they start) between enable() and disable(), with
    perf's raw_syscalls tracepoint; "writes_fd1" counts the write(2)s to
    standard output.  Used on runs of their own: counting costs a little
    per call.  "cpu_us" is the CPU time of every thread counted (task-clock),
    those that ended before disable() included."""

    EVENTS = ["-e", "raw_syscalls:sys_enter", "-e", "syscalls:sys_enter_write",
              "--filter", "fd == 1", "-e", "task-clock"]

    def __init__(self, pid):
        self.dir = tempfile.mkdtemp(prefix="bench-perf-")
        self.ctl, self.ack, self.out = (os.path.join(self.dir, n) for n in ("ctl", "ack", "out"))
        os.mkfifo(self.ctl)
        os.mkfifo(self.ack)
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x,", "-D", "-1", "--control", f"fifo:{self.ctl},{self.ack}",
             "-o", self.out, "-p", str(pid), *self.EVENTS],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Opening a fifo blocks until perf opens its end; both are bounded
        # by perf's start-up or its failure.
        self._ctl_fd = self._open(self.ctl, os.O_WRONLY)
        self._ack_fd = self._open(self.ack, os.O_RDONLY)

    def _open(self, path, flags, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            try:
                return os.open(path, flags | os.O_NONBLOCK)
            except OSError:  # no reader yet (ENXIO): perf is starting
                if self.proc.poll() is not None or time.monotonic() > end:
                    end_process(self.proc)
                    raise RuntimeError(f"perf stat did not start: {self.proc.stderr.read()[-500:]!r}")
                time.sleep(0.005)

    def _command(self, word, timeout=10.0):
        os.write(self._ctl_fd, word.encode() + b"\n")
        end = time.monotonic() + timeout
        got = b""
        while b"ack" not in got:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self._ack_fd], [], [], left)[0]:
                raise RuntimeError(f"perf stat: no ack for {word}")
            chunk = os.read(self._ack_fd, 64)
            if not chunk:  # perf has not opened its end yet
                time.sleep(0.001)
            got += chunk

    def enable(self):
        self._command("enable")

    def disable(self):
        self._command("disable")

    def finish(self):
        """Stops perf; returns {"syscalls", "writes_fd1", "cpu_us"}."""
        end_process(self.proc, signal.SIGINT)
        os.close(self._ctl_fd)
        os.close(self._ack_fd)
        counts = {}
        for row in _read(self.out).splitlines():
            cols = row.split(",")
            try:
                counts[cols[2]] = float(cols[0])
            except (IndexError, ValueError):
                continue  # a comment, or "<not counted>"
        for name in ("ctl", "ack", "out"):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)
        return {"syscalls": counts.get("raw_syscalls:sys_enter", 0),
                "writes_fd1": counts.get("syscalls:sys_enter_write", 0),
                "cpu_us": counts.get("task-clock", 0.0) * 1e3}


# ---------------------------------------------------------------- workers


class Worker(BoardScript):
    """An in-board process speaking the bench protocol: it prints "ready"
    (and, where it says so, "warm" or "done"), the host drives the board
    and answers with a line ("go", "dump"), and after "dump" the worker
    prints its results and exits.  Every wait is bounded."""

    def __init__(self, board, argv, env=None, station=False):
        super().__init__(board, argv, env, station=station)
        self.station = station
        self._seen = 0  # protocol lines taken so far

    def expect(self, word, timeout=20.0):
        """Waits for the next line of the worker and checks it is WORD."""
        def next_line():
            lines = self._out.decode(errors="replace").split("\n")[:-1]
            return lines[self._seen:self._seen + 1] or None
        try:
            line = self._wait(f"no {word}", next_line, timeout)[0]
        except AssertionError as e:
            self.proc.kill()
            raise RuntimeError(f"{self.argv[0]}: {e}") from None
        if line.strip() != word:
            self.proc.kill()
            raise RuntimeError(f"{self.argv[0]}: no {word} (got {line!r}){self.report()}")
        self._seen += 1

    def wait_ready(self, timeout=20.0):
        self.expect("ready", timeout)

    def tell(self, word):
        try:
            self.send(word)
        except BrokenPipeError:
            pass  # the worker finished by itself

    def pid(self):
        """The worker's own pid (not the board's sandbox around it)."""
        return self.proc.pid if self.station else self.proc.command_pid()

    def dump(self, timeout=60.0):
        """Ask for the results; returns the output after the protocol lines."""
        self.tell("dump")
        try:
            out = self.finish(timeout, expect_status=None)
        except AssertionError as e:
            raise RuntimeError(f"{self.argv}: {e}") from None
        if out.returncode != 0:
            raise RuntimeError(f"{self.argv}: exit {out.returncode}; stderr: {out.stderr[-2000:]!r}")
        return "\n".join(out.stdout.split("\n")[self._seen:])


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
