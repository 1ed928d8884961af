#!/usr/bin/python3
"""`make bench`: every figure of the kit on the simulated board, each next
to its floor and peers in the same run, as interleaved pairs.  Writes
bench/results.md, bench/plots/*.png and the raw numbers to
bench/out/results.json, and prints the goals table.

    BUILD_DIR=build /usr/bin/python3 bench/run.py [--report-only] [--only edges,...]

Environment: BENCH_PAIRS (default 9) runs of every implementation per
point, interleaved; BENCH_QUICK=1 for a short smoke run (3 pairs, small
counts)."""

import argparse
import json
import os
import platform
import sys
import time

import common
from common import percentile, usable_cpu
import line
import points
import report

from boardsim import Board

QUICK = os.environ.get("BENCH_QUICK") == "1"
PAIRS = int(os.environ.get("BENCH_PAIRS", "3" if QUICK else "9"))

# The rig's CPUs: the thing measured and the simulator's threads that serve
# it share one, so that no wake-up crosses CPUs; railmeter's sampler pins
# itself to CPU 3.  A machine without one of them runs that part unpinned.
CPU_WATCHER = usable_cpu(5)
CPU_SAMPLER = usable_cpu(3)
CPU_SERVICE = usable_cpu(9)
CPU_CLIENT = usable_cpu(7)

# Closed-loop edge trains: the next edge only once the watcher has read the
# last one.
EDGE_COUNT = 1000 if not QUICK else 300
EDGE_IMPLS = ["floor", "pinbus", "pywatch", "periphery"]
CALLBACK_IMPLS = ["keepstate", "ensure", "pinwatch", "periphery"]
# Timer-paced smoke ladder: a few rates, two runs each.
SMOKE_PERIODS_US = [5000, 1000, 500, 200] if not QUICK else [1000, 200]
SMOKE_RUNS = 2
SMOKE_SECONDS = 0.3

INTERVALS_US = [1000, 500, 200]
SAMPLE_SECONDS = 0.3 if not QUICK else 0.15
BACK_TO_BACK = 20000 if not QUICK else 2000
SAMPLERS = ["floor", "sleep", "railmeter", "smbus2"]
SMBUS2_POINTS = (0, 1000)  # the peer runs at these only
MEMORY_SAMPLES = int(os.environ.get("BENCH_MEMORY_SAMPLES", "500000" if not QUICK else "50000"))
MEMORY_SECONDS = float(os.environ.get("BENCH_MEMORY_SECONDS", "30" if not QUICK else "10"))

COMMANDS = 1000 if not QUICK else 200
TEXTS = {"sn": "station sn BK2024000123", "mac1": "station mac1 A1B2C3D4E5F6"}
FIELDS = {"sn": (80, 0), "mac1": (24, 80)}   # (length, offset) of the field each writes
BOARD_COMMANDS = 10 if not QUICK else 4       # "sn" with the EEPROM's write cycle on
BOARD_SAMPLES = 1000 if not QUICK else 300

KIT_TIMING = {"i2c-timing": 0, "eeprom-timing": 0}
BOARD_TIMING = {"i2c-timing": 1, "eeprom-timing": 1}


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def interleaved(impls, run_one, cpus, pairs=PAIRS):
    """PAIRS rounds, each running every implementation once, the order
    reversed every other round so that drift of the machine hits all alike.
    Returns impl -> list of runs (run k of each belongs to pair k), and the
    steal over the whole point: on the rig's CPUS and on the machine."""
    runs = {i: [] for i in impls}
    stat0 = common.cpu_stat()
    for k in range(pairs):
        for impl in impls if k % 2 == 0 else impls[::-1]:
            runs[impl].append(run_one(impl))
    stat1 = common.cpu_stat()
    rig = [c for c in cpus if c is not None]
    return runs, {"rig": common.steal_ticks(stat0, stat1, rig or None),
                  "all": common.steal_ticks(stat0, stat1)}


def per_op(rec, n):
    """A CPU record divided by the operations it covered."""
    return {k: v / n for k, v in rec.items() if isinstance(v, (int, float))} if n else {}


def queued(run, n):
    return run["queued_us"] / n if run.get("queued_us") is not None and n else None


def calls_per_op(run, n):
    return {who: {k: v / n for k, v in c.items()} for who, c in run.get("syscalls", {}).items()}


def edge_summary(r):
    """One train: the watcher's figures per edge it saw, the simulator's per
    edge it made."""
    n = max(r["driven"], 1)
    seen = min(r["stamped"], r["driven"])
    span = (r["driven"] - 1) / r["rate"] if r["rate"] else None
    return {"driven": r["driven"], "stamped": seen, "lost": r["lost"], "info": r["info"],
            "rate": (seen - 1) / span if span else None, "train_rate": r["rate"],
            "cpu": per_op(r["cpu"], max(seen, 1)), "sim": per_op(r["sim"], n),
            "sim_source": r["sim"]["source"], "queued_us": queued(r, max(seen, 1)),
            "p50": percentile(r["latency"], 50),
            "p99": percentile(r["latency"], 99), "steal": r["steal"],
            "steal_all": r["steal_all"], "calls": calls_per_op(r, n)}


def edge_figure(board, kind, impls, floors):
    runs, steal = interleaved(impls, lambda impl: points.edge_run(
        board, kind, impl, floors, EDGE_COUNT, CPU_WATCHER, points.closed_train), [CPU_WATCHER])
    out = {"steal": steal}
    for impl in impls:
        counted = points.edge_run(board, kind, impl, floors, EDGE_COUNT, CPU_WATCHER,
                                  points.closed_train, count_calls=True)
        calls = calls_per_op(counted, max(min(counted["stamped"], counted["driven"]), 1))
        calls["sim"] = calls_per_op(counted, max(counted["driven"], 1)).get("sim", {})
        out[impl] = {"runs": [edge_summary(r) for r in runs[impl]], "calls": calls,
                     "pool": [v for r in runs[impl] for v in r["latency"]]}
        rates = [r["rate"] for r in out[impl]["runs"]]
        log(f"  {impl}: {percentile(rates, 50):.0f} edges/s, lost "
            f"{[r['lost'] for r in out[impl]['runs']]}")
    log(f"  steal {common.share(steal['rig']) or 0:.0%} on the rig's CPU")
    return out


def figure_edges(board, floors):
    log("edges, closed loop (pinbus vs C floor vs Python loops)")
    return edge_figure(board, "edges", EDGE_IMPLS, floors)


def figure_callbacks(board, floors):
    log("callbacks, closed loop (pinwatch vs thread-state floor vs PyGILState floor)")
    return edge_figure(board, "callbacks", CALLBACK_IMPLS, floors)


def figure_smoke(board, floors):
    """Timer-paced trains at a few rates: a smoke test of losses, each loss
    beside the edges the source itself merged."""
    log("timer-paced smoke ladder")
    impls = [("edges", i) for i in EDGE_IMPLS] + [("callbacks", "pinwatch")]
    out = []
    for period in SMOKE_PERIODS_US:
        count = int(max(50, min(1000, SMOKE_SECONDS * 1e6 / period)))
        row = {"period_us": period, "count": count, "runs": {}}
        for kind, impl in impls:
            reps = []
            for _ in range(SMOKE_RUNS):
                r = points.edge_run(board, kind, impl, floors, count, CPU_WATCHER,
                                    lambda b, n: points.timer_train(b, n, period))
                reps.append({"driven": r["driven"], "stamped": r["stamped"], "lost": r["lost"],
                             "unread": r["info"].get("unread"), "edges": r["info"].get("edges")})
            row["runs"][impl] = reps
        out.append(row)
        log(f"  {1e6 / period:.0f}/s: " + ", ".join(
            f"{i} lost {[x['lost'] for x in v]} (source merged {[x['unread'] for x in v]})"
            for i, v in row["runs"].items()))
    return out


def overshoots(stamps, interval_us):
    return [b - a - interval_us / 1e6 for a, b in zip(stamps, stamps[1:])]


def sample_summary(r, interval):
    t = r["t"]
    n = max(len(t), 1)
    out = {"n": len(t), "cpu": per_op(r["cpu"], n), "sim": per_op(r["sim"], n),
           "sim_source": r["sim"]["source"], "steal": r["steal"], "steal_all": r["steal_all"],
           "note": r.get("note"), "calls": calls_per_op(r, n), "queued_us": queued(r, n)}
    if interval:
        over = overshoots(t, interval)
        out.update(median=percentile(over, 50), p99=percentile(over, 99))
    else:
        out["rate"] = (len(t) - 1) / (t[-1] - t[0]) if len(t) > 1 else None
        if r.get("rtt"):
            out["rtt_p50"] = percentile(r["rtt"], 50)
    return out


def sampling_points(board, floors, intervals, impls_at, count_for, cpu, count_calls_at=()):
    out = {}
    for interval in intervals:
        impls = impls_at(interval)
        count = count_for(interval)
        runs, steal = interleaved(impls, lambda impl: points.sample_run(
            board, impl, floors, interval, count, cpu=cpu, slack_ns=1), [cpu])
        point = {impl: {"runs": [sample_summary(r, interval) for r in runs[impl]]}
                 for impl in impls}
        point["steal"] = steal
        for impl in impls:
            point[impl]["pool"] = [v for r in runs[impl] for v in (
                overshoots(r["t"], interval) if interval else [])]
            if interval in count_calls_at:
                counted = points.sample_run(board, impl, floors, interval, count, cpu=cpu,
                                            slack_ns=1, count_calls=True)
                point[impl]["calls"] = calls_per_op(counted, max(len(counted["t"]), 1))
        out[str(interval)] = point
        log(f"  interval {interval} us: " + ", ".join(
            f"{i} {summ(point[i]['runs'], interval)}" for i in impls)
            + f"; steal {common.share(steal['rig']) or 0:.0%}")
    return out


def summ(runs, interval):
    if interval:
        return f"{percentile([r['median'] for r in runs], 50) * 1e6:.1f} us over"
    return f"{percentile([r['rate'] for r in runs], 50):.0f}/s"


def figure_sampling(board, floors):
    log("sampling (railmeter vs C floor vs sleep-only loop vs smbus2 loop)")
    return sampling_points(
        board, floors, INTERVALS_US + [0],
        lambda iv: [s for s in SAMPLERS if s != "smbus2" or iv in SMBUS2_POINTS]
        if iv else [s for s in SAMPLERS if s != "sleep"],
        lambda iv: int(SAMPLE_SECONDS * 1e6 / iv) if iv else BACK_TO_BACK,
        CPU_SAMPLER, count_calls_at=(0, 1000))


def figure_memory(board):
    log(f"memory and get_data over up to {MEMORY_SAMPLES} samples")
    return {"railmeter": points.memory_run(board, "railmeter", MEMORY_SAMPLES, MEMORY_SECONDS)}


def services(floors, text_name):
    length, offset = FIELDS[text_name]
    responder = [floors["tcp_ok"], str(points.PORT), "600"]
    return {"responder": responder, "responder + write": responder + [str(length), str(offset)],
            "boardtag": [str(common.BUILD / "boardtag" / "boardtag"), "eth"]}


def service_summary(r):
    n = max(r["count"], 1)
    return {"p50": percentile(r["rtt"], 50), "p99": percentile(r["rtt"], 99),
            "per_s": r["count"] / r["total"], "not_ok": r["not_ok"],
            "service": per_op(r["service"], n), "client": per_op(r["client"], n),
            "sim": per_op(r["sim"], n), "sim_source": r["sim"]["source"],
            "steal": r["steal"], "steal_all": r["steal_all"], "calls": calls_per_op(r, n),
            "queued_us": queued(r, n)}


def provisioning_points(board, floors, texts, count, backends):
    """For each text: the bare responder, the responder that writes the same
    field, and boardtag, each with every EEPROM backend, interleaved."""
    cpus = {"service": CPU_SERVICE, "client": CPU_CLIENT}
    out = {}
    for text_name in texts:
        argvs = services(floors, text_name)
        variants = {"responder": (argvs["responder"], None)}
        for backend, popen in backends.items():
            suffix = "" if backend == "fuse" else f" ({backend})"
            variants["responder + write" + suffix] = (argvs["responder + write"], popen)
            variants["boardtag" + suffix] = (argvs["boardtag"], popen)

        def run_one(name, count_calls=False):
            argv, popen = variants[name]
            return points.service_run(board, argv, floors, TEXTS[text_name], count, cpus,
                                      count_calls=count_calls, popen=popen)

        runs, steal = interleaved(list(variants), run_one, [CPU_SERVICE, CPU_CLIENT])
        point = {"steal": steal}
        for name in variants:
            counted = run_one(name, count_calls=True)
            point[name] = {"runs": [service_summary(r) for r in runs[name]],
                           "calls": calls_per_op(counted, counted["count"]),
                           "pool": [v for r in runs[name] for v in r["rtt"]]}
        out[text_name] = point
        log(f"  {text_name}: " + ", ".join(
            f"{n} {percentile([r['p50'] for r in point[n]['runs']], 50) * 1e6:.0f} us"
            for n in variants) + f"; steal {common.share(steal['rig']) or 0:.0%}")
    return out


def eeprom_writes(board, floors, texts, count, backends, pause_us):
    out = {}
    for text_name in texts:
        length, _ = FIELDS[text_name]
        out[text_name] = {}
        for backend, popen in backends.items():
            w = points.eeprom_write_cost(board, floors, count, length, pause_us, CPU_SERVICE, popen)
            out[text_name][backend] = {"p50": percentile(w, 50), "p99": percentile(w, 99),
                                       "field_len": length}
    return out


def figure_provisioning(board, floors):
    log("provisioning (boardtag vs responder that writes the same field; FUSE and tmpfs EEPROM)")
    with points.TmpfsEeprom(board) as tmpfs:
        backends = {"fuse": None, "tmpfs": tmpfs.popen}
        out = {"points": provisioning_points(board, floors, list(TEXTS), COMMANDS, backends)}
        out["eeprom_write"] = eeprom_writes(board, floors, list(TEXTS), COMMANDS, backends, 100)
    return out


def figure_boardlike(board, floors):
    log("board-like: the simulator's bus and EEPROM timing on")
    out = {"provisioning": provisioning_points(board, floors, ["sn"], BOARD_COMMANDS,
                                               {"fuse": None})}
    out["eeprom_write"] = eeprom_writes(board, floors, ["sn"], BOARD_COMMANDS, {"fuse": None}, 0)
    out["sampling"] = sampling_points(
        board, floors, [0, 1000], lambda iv: ["floor", "railmeter"],
        lambda iv: BOARD_SAMPLES if not iv else int(SAMPLE_SECONDS * 1e6 / iv), CPU_SAMPLER)
    return out


def board_kw(name):
    """The simulated board each section runs on."""
    pin = {}
    if name in ("edges", "callbacks", "smoke") and CPU_WATCHER is not None:
        pin["gpio"] = [CPU_WATCHER]
    if name in ("sampling", "memory", "boardlike") and CPU_SAMPLER is not None:
        pin["i2c"] = CPU_SAMPLER
    if name in ("provisioning", "boardlike") and CPU_SERVICE is not None:
        pin["eeprom"] = CPU_SERVICE
    options = BOARD_TIMING if name == "boardlike" else KIT_TIMING
    return {"i2c": name not in ("edges", "callbacks", "smoke"), "pin": pin or None,
            "options": dict(options)}


def load_average():
    try:
        return os.getloadavg()
    except OSError:
        return None


SECTIONS = [
    ("edges", figure_edges), ("callbacks", figure_callbacks), ("smoke", figure_smoke),
    ("sampling", figure_sampling), ("memory", lambda b, f: figure_memory(b)),
    ("provisioning", figure_provisioning), ("boardlike", figure_boardlike),
    ("line", line.figure),  # a line of boards of its own; bench/line.md
]


def run_all(only):
    floors = common.floor_programs()
    results = {"meta": {
        "started": time.strftime("%Y-%m-%d %H:%M:%S"), "host": platform.node(),
        "cpus": os.cpu_count(), "kernel": platform.release(), "pairs": PAIRS,
        "quick": QUICK, "load_before": load_average(), "build": str(common.BUILD),
        "rig": {"watcher": CPU_WATCHER, "sampler": CPU_SAMPLER, "service": CPU_SERVICE,
                "client": CPU_CLIENT}}}
    begin = time.monotonic()
    for name, fn in SECTIONS:
        if only and name not in only:
            continue
        t0, stat0 = time.monotonic(), common.cpu_stat()
        try:
            with Board(build_dir=str(common.BUILD), **board_kw(name)) as board:
                results[name] = fn(board, floors)
        except Exception as exc:  # one broken section must not lose the others
            log(f"{name} failed: {type(exc).__name__}: {exc}")
            results["meta"].setdefault("failed", {})[name] = f"{type(exc).__name__}: {exc}"[:2000]
        results["meta"][f"{name}_s"] = time.monotonic() - t0
        results["meta"].setdefault("steal", {})[name] = common.steal_ticks(stat0, common.cpu_stat())
        results["meta"].setdefault("load", {})[name] = load_average()
    results["meta"]["notes"] = list(common.NOTES)
    results["meta"]["load_after"] = load_average()
    results["meta"]["total_s"] = time.monotonic() - begin
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--report-only", action="store_true",
                        help="rebuild results.md and plots from bench/out/results.json")
    parser.add_argument("--only", default="", help="comma-separated sections to run")
    args = parser.parse_args()
    raw = common.OUT / "results.json"
    if args.report_only:
        results = json.loads(raw.read_text())
    else:
        only = set(filter(None, args.only.split(",")))
        results = run_all(only)
        if only and raw.exists():  # keep the sections this run did not redo
            merged = json.loads(raw.read_text())
            for name in only:
                merged.pop(name, None)
                merged["meta"].get("failed", {}).pop(name, None)
            merged.update({k: v for k, v in results.items() if k != "meta"})
            failed = {**merged["meta"].get("failed", {}), **results["meta"].get("failed", {})}
            for key in ("steal", "load"):
                results["meta"][key] = {**merged["meta"].get(key, {}), **results["meta"][key]}
            merged["meta"].update(results["meta"])
            merged["meta"]["failed"] = failed
            results = merged
        common.OUT.mkdir(parents=True, exist_ok=True)
        raw.write_text(json.dumps(results))
    goals = report.write(results, common.BENCH)
    print(goals)
    print(line.write(results.get("line")))
    log(f"wrote {common.BENCH / 'results.md'} and {common.BENCH / 'plots'}")


if __name__ == "__main__":
    main()
