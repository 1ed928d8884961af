"""One measured run of each figure, on a running simulated board.

Each function runs one implementation once and returns raw numbers: the
work done, the worker's CPU record ("cpu": user and system µs, voluntary
and involuntary context switches, from the worker's own getrusage over
the measured window), the simulator's ("sim", the same record of the
board's daemon over the same window), the steal of the window, and with
count=True the system calls of worker and simulator (perf, on a run of
its own).  The pairs, statistics and verdicts are run.py's and report's.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import common
from common import PY, WORKERS, SyscallCount, Worker, module_env, pair_latencies, pinned

LINE = "17"            # the GPIO line every edge figure uses
QUIET_S = 0.1          # a watcher ends this long after its last edge
GRACE_S = 0.02         # after a train, for the watcher to take its last edge
INA226 = 0x40
PORT = 37774
WARM_COMMANDS = 20     # untimed commands before the timed ones


# ---------------------------------------------------------------- the simulator


def sim_pid(board):
    pid = getattr(board, "_bench_sim_pid", None)
    if pid is None:
        pid = board._bench_sim_pid = int(board.ctl("sim", "pid"))
    return pid


def sim_usage(board):
    """The daemon's CPU so far: its own getrusage when it answers "sim
    rusage", else read from /proc (live threads only)."""
    if getattr(board, "_bench_rusage", True):
        try:
            r = json.loads(board.ctl("sim", "rusage"))
            return {"cpu_us": r["utime_us"] + r["stime_us"], "utime_us": r["utime_us"],
                    "stime_us": r["stime_us"], "nvcsw": r["nvcsw"], "nivcsw": r["nivcsw"],
                    "source": "rusage"}
        except Exception:  # an older simulator: read it from outside
            board._bench_rusage = False
    u = common.proc_usage(sim_pid(board))
    tick_us = 1e6 / 100
    return {"cpu_us": u["cpu_ns"] / 1e3, "utime_us": u["ticks"][0] * tick_us,
            "stime_us": u["ticks"][1] * tick_us, "nvcsw": u["nvcsw"], "nivcsw": u["nivcsw"],
            "source": "proc"}


def usage_diff(a, b):
    return {k: b[k] - a[k] for k in ("cpu_us", "utime_us", "stime_us", "nvcsw", "nivcsw")} | {
        "source": a["source"]}


def worker_cpu(rec):
    """A worker's "cpu" record with its total."""
    return dict(rec, cpu_us=rec["utime_us"] + rec["stime_us"])


class Window:
    """Brackets the measured part of a run: the simulator's CPU, the steal
    on the rig's CPUs and the whole machine's and, with count, the system
    calls of the worker (pid) and of the simulator."""

    def __init__(self, board, cpus, pid=None, count=False):
        self.board, self.cpus, self.pid = board, [c for c in cpus if c is not None], pid
        self.counters = {}
        if count:
            try:
                self.counters["sim"] = SyscallCount(sim_pid(board))
                if pid is not None:
                    self.counters["worker"] = SyscallCount(pid)
            except (OSError, RuntimeError) as exc:  # no perf, or no tracepoints here
                for c in self.counters.values():
                    c.finish()
                self.counters = {}
                common.note_once(f"system calls not counted: {exc}")

    def __enter__(self):
        for c in self.counters.values():
            c.enable()
        self.stat0 = common.cpu_stat()
        self.sim0 = sim_usage(self.board)
        self.queue0 = self._queued()
        self.t0 = time.monotonic()
        return self

    def _queued(self):
        """The worker's threads' run-queue waits so far (see queued_between)."""
        if self.pid is None:
            return None
        try:
            return common.proc_usage(self.pid)
        except OSError:
            return None

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        queue1 = self._queued()
        # Time spent runnable but waiting for the CPU: what others on it
        # took from the worker.
        self.queued_us = (common.queued_between(self.queue0, queue1) / 1e3
                          if queue1 is not None and self.queue0 is not None else None)
        self.sim = usage_diff(self.sim0, sim_usage(self.board))
        stat1 = common.cpu_stat()
        for c in self.counters.values():
            c.disable()
        self.steal = common.steal_ticks(self.stat0, stat1, self.cpus or None)
        self.steal_all = common.steal_ticks(self.stat0, stat1)
        self.syscalls = {name: c.finish() for name, c in self.counters.items()}
        return False

    def record(self):
        return {"sim": self.sim, "steal": self.steal, "steal_all": self.steal_all,
                "window_s": self.seconds, "queued_us": self.queued_us, **({"syscalls": self.syscalls} if self.syscalls else {})}


# ---------------------------------------------------------------- edges


def _train(board, count, period_us, handshake, timeout):
    gpio = board.gpio
    gpio.edge_train(int(LINE), count, period_us, handshake=handshake)
    gpio.wait_train(int(LINE), timeout=timeout, times=False)
    status = gpio.train_status(int(LINE))
    return status["times"], {"edges": status["edges"], "unread": status["unread"]}


def timer_train(board, count, period_us):
    """COUNT toggles paced by the simulator's timer; returns the edge times
    and the source's own counts: toggles that woke a poller ("edges") and,
    of those, the ones that came while the edge before was still unread
    ("unread", merged before any watcher could tell them apart)."""
    return _train(board, count, period_us, 0, count * period_us / 1e6 + 10.0)


def closed_train(board, count):
    """COUNT toggles, each one only after the watcher has read the value
    file since the last: the watcher sets the pace."""
    return _train(board, count, 1, 1, count * 0.01 + 10.0)


def _edge_argv(kind, impl, floors, count, deadline):
    if impl == "floor":
        return [floors["gpio_poll"], LINE, str(count), str(int(deadline * 1000)),
                str(int(QUIET_S * 1000))]
    worker = "edges.py" if kind == "edges" else "callbacks.py"
    return [PY, str(WORKERS / worker), impl, LINE, str(count), str(deadline), str(QUIET_S)]


def _parse_worker(impl, text):
    if impl == "floor":
        head, *rows = text.split("\n")
        _, ut, st, nv, niv = head.split()
        cpu = {"utime_us": float(ut), "stime_us": float(st), "nvcsw": int(nv),
               "nivcsw": int(niv)}
        return [float(v) for v in rows if v], cpu
    obj = json.loads(text)
    return obj["stamps"], obj["cpu"]


def edge_run(board, kind, impl, floors, count, cpu, train, count_calls=False):
    """One train watched by IMPL (kind "edges": floor | pinbus | pywatch |
    periphery; kind "callbacks": ensure | keepstate | pinwatch | periphery)
    running on CPU.  TRAIN(board, count) drives it."""
    deadline = count * 0.02 + 10.0
    argv = pinned(cpu, _edge_argv(kind, impl, floors, count, deadline))
    worker = Worker(board, argv, env=module_env("gpio"))
    worker.wait_ready()
    with Window(board, [cpu], worker.pid(), count_calls) as win:
        edges, info = train(board, count)
    # No edge waits for the last one to be read: give the watcher time for
    # it before asking for the stamps.
    time.sleep(GRACE_S)
    stamps, wcpu = _parse_worker(impl, worker.dump(timeout=deadline + 10.0))
    span = edges[-1] - edges[0] if len(edges) > 1 else None
    return {"driven": len(edges), "stamped": len(stamps), "lost": max(0, len(edges) - len(stamps)),
            "latency": pair_latencies(edges, stamps), "edges": edges,
            "rate": (len(edges) - 1) / span if span else None, "cpu": worker_cpu(wcpu),
            "info": info, **win.record()}


# ---------------------------------------------------------------- sampling


def sample_run(board, impl, floors, interval_us, count, cpu=3, slack_ns=None, count_calls=False):
    """IMPL: floor | sleep (the floor's loop without the bus) | railmeter |
    smbus2.  Returns every sample's start stamp, the floor's round trips
    and the CPU records.  The C loops pin themselves to CPU; the smbus2
    loop runs there; railmeter pins its own sampler."""
    deadline = count * max(interval_us, 200) / 1e6 * 3 + 20.0
    if impl in ("floor", "sleep"):
        addr = hex(INA226) if impl == "floor" else "none"
        argv = [floors["i2c_rdwr"], addr, str(interval_us), str(count),
                str(-1 if slack_ns is None else slack_ns), str(-1 if cpu is None else cpu)]
    else:
        argv = [PY, str(WORKERS / "sampling.py"), impl, hex(INA226), str(interval_us),
                str(count), str(deadline)]
        if impl == "smbus2":
            argv = pinned(cpu, argv)
    worker = Worker(board, argv, env=module_env("railmeter"))
    worker.wait_ready()
    with Window(board, [cpu], worker.pid(), count_calls) as win:
        worker.tell("go")
        worker.expect("done", deadline)
    text = worker.dump(timeout=30.0)
    if impl in ("floor", "sleep"):
        head, *rows = text.split("\n")
        _, ut, st, nv, niv = head.split()
        rows = [r.split() for r in rows if r]
        out = {"t": [float(r[0]) for r in rows], "rtt": [int(r[1]) / 1e9 for r in rows],
               "note": None, "cpu": {"utime_us": float(ut), "stime_us": float(st),
                                     "nvcsw": int(nv), "nivcsw": int(niv)}}
    else:
        out = json.loads(text)
    out["cpu"] = worker_cpu(out["cpu"])
    return {**out, **win.record()}


def memory_run(board, impl, count, budget_s):
    """Resident memory of a run of up to COUNT back-to-back samples, as many
    as fit in about BUDGET_S (and, for railmeter, the cost of get_data over
    them)."""
    argv = [PY, str(WORKERS / "sampling.py"), impl, hex(INA226), "0", str(count),
            str(budget_s), "memory"]
    worker = Worker(board, argv, env=module_env("railmeter"))
    worker.wait_ready()
    worker.tell("go")
    worker.expect("done", budget_s * 3 + 60.0)
    return json.loads(worker.dump(timeout=60.0))


# ---------------------------------------------------------------- provisioning

EEPROM_PATH = "/sys/class/i2c-dev/i2c-5/device/5-0050/eeprom"


class TmpfsEeprom:
    """A copy of the board's EEPROM image in a plain file on tmpfs, and
    popen() for board commands that find it at the EEPROM's path: the
    same service without the simulator's FUSE round trip per write."""

    def __init__(self, board):
        self.board = board
        self.dir = tempfile.mkdtemp(prefix="bench-eeprom-", dir="/dev/shm")
        self.path = os.path.join(self.dir, "eeprom")
        shutil.copyfile(board.eeprom_image, self.path)

    def popen(self, argv, **kw):
        return self.board.popen(argv, binds=[(self.path, EEPROM_PATH)], **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        return False



def service_run(board, service_argv, floors, text, count, cpus, count_calls=False, popen=None):
    """Start SERVICE in the board on cpus["service"], run COUNT round trips
    of TEXT over one connection from the station (the client on
    cpus["client"]) after WARM_COMMANDS untimed ones, stop the service with
    "exit".  The service's CPU is read from outside over the timed
    commands (schedstat: exact), the client's from its own getrusage."""
    # The service's messages go to /dev/null: a quiet console, the same for
    # every service measured.
    spawn = popen or board.popen
    proc = spawn(pinned(cpus["service"], service_argv), stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    client = None
    try:
        pid = proc.command_pid()
        argv = pinned(cpus["client"], [floors["tcp_client"], board.board_ip, str(PORT),
                                       str(WARM_COMMANDS), str(count), text, "exit"])
        client = Worker(board, argv, station=True)
        client.expect("warm", 30.0)
        win = Window(board, [cpus["service"], cpus["client"]], pid, count_calls)
        with win:
            svc0 = common.proc_usage(pid)
            client.tell("go")
            client.expect("done", count * 0.2 + 30.0)
            svc = common.usage_delta(svc0, common.proc_usage(pid))
        head, cpu_line, *rows = client.dump(timeout=30.0).split("\n")
        proc.wait(timeout=10)
    finally:
        if client:
            common.end_process(client.proc)
        common.end_process(proc)
    total_ns, not_ok = map(int, head.split())
    _, ut, st, nv, niv = cpu_line.split()
    return {"total": total_ns / 1e9, "not_ok": not_ok, "count": count,
            "rtt": [int(r) / 1e9 for r in rows if r],
            "service": {"cpu_us": svc["cpu_ns"] / 1e3, "wait_us": svc["wait_ns"] / 1e3,
                        "nvcsw": svc["nvcsw"], "nivcsw": svc["nivcsw"], "ticks": svc["ticks"]},
            "client": worker_cpu({"utime_us": float(ut), "stime_us": float(st),
                                  "nvcsw": int(nv), "nivcsw": int(niv)}),
            **win.record()}


def eeprom_write_cost(board, floors, count, field_len, pause_us=0, cpu=None, popen=None):
    argv = pinned(cpu, [floors["eeprom_write"], str(count), str(field_len), str(int(pause_us))])
    proc = (popen or board.popen)(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(f"eeprom_write: exit {proc.returncode}: {err[-2000:]}")
    return [int(v) / 1e9 for v in out.split()]
