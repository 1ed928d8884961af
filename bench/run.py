#!/usr/bin/python3
"""`make bench`: every figure of the kit on the simulated board, each next
to its peers and the platform's floor in the same run.  Writes
bench/results.md, bench/plots/*.png and the raw numbers to
bench/out/results.json.

    BUILD_DIR=build /usr/bin/python3 bench/run.py [--report-only] [--only edges,...]

Environment: BENCH_REPEATS (default 5) repeats of every point;
BENCH_QUICK=1 for a short smoke run (fewer points, small counts)."""

import argparse
import json
import os
import platform
import sys
import time

import common
from common import percentile, spread
import points
import report

from boardsim import Board

REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
QUICK = os.environ.get("BENCH_QUICK") == "1"

# Edge rates (edges per second) as periods in microseconds, slowest first.
PERIODS_US = [20000, 10000, 7000, 5000, 3300, 2500, 2000, 1500, 1000, 750, 500, 350, 250, 175, 125, 100, 70, 50, 35, 25]
TRAIN_SECONDS = 0.5 if not QUICK else 0.2
STOP_AFTER_LOSSY = 2          # rates in a row whose median repeat lost edges
INTERVALS_US = [1000, 500, 200]
SAMPLE_SECONDS = 0.5 if not QUICK else 0.3
BACK_TO_BACK = 5000 if not QUICK else 2000
MEMORY_SAMPLES = int(os.environ.get("BENCH_MEMORY_SAMPLES", "1000000" if not QUICK else "50000"))
# The memory run stops short of its count when the bus is too slow for it
# to fit in this time (the count reached is reported).
MEMORY_SECONDS = float(os.environ.get("BENCH_MEMORY_SECONDS", "45" if not QUICK else "10"))
# A list of tuples costs the same per sample at any length; the peer's run is
# kept shorter to stay within the time budget.
PEER_MEMORY_SAMPLES = int(os.environ.get("BENCH_PEER_MEMORY_SAMPLES",
                                         "200000" if not QUICK else "50000"))
COMMANDS = 2000 if not QUICK else 300
TEXTS = {"sn": "station sn BK2024000123", "mac1": "station mac1 A1B2C3D4E5F6"}
FIELD_LEN = {"sn": 80, "mac1": 24}   # bytes of the identity field each writes
WRITE_FLOOR = "floor + EEPROM write"

EDGE_IMPLS = ["floor", "pinbus", "pywatch", "periphery"]
CALLBACK_IMPLS = ["benchgil", "pinwatch", "periphery"]


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def train_count(period_us):
    rate = 1e6 / period_us
    return int(min(1000, max(50, rate * TRAIN_SECONDS)))


def summarize_train(rep):
    lat = rep["latency"]
    return {"driven": rep["driven"], "stamped": min(rep["stamped"], rep["driven"]),
            "lost": max(0, rep["driven"] - rep["stamped"]),
            "p50": percentile(lat, 50), "p99": percentile(lat, 99),
            "per_s": rep["stamped"] / rep["duration"]}


def ladder(run_point, impls, periods):
    """Rising edge rates; at each, REPEATS runs of every implementation still
    in the race, interleaved so that drift of the machine hits all alike.
    An implementation leaves after STOP_AFTER_LOSSY lossy rates in a row."""
    out = {impl: [] for impl in impls}
    lossy_streak = {impl: 0 for impl in impls}
    for period in periods:
        active = [i for i in impls if lossy_streak[i] < STOP_AFTER_LOSSY]
        if not active:
            break
        count = train_count(period)
        reps = {i: [] for i in active}
        pools = {i: [] for i in active}
        for _ in range(REPEATS):
            for impl in active:
                rep = run_point(impl, count, period)
                reps[impl].append(summarize_train(rep))
                pools[impl] += rep["latency"]
        for impl in active:
            lost = [r["lost"] for r in reps[impl]]
            median_lost = spread(lost)["median"]
            lossy_streak[impl] = lossy_streak[impl] + 1 if median_lost > 0 else 0
            out[impl].append({"period_us": period, "rate": 1e6 / period, "count": count,
                              "reps": reps[impl], "pool": pools[impl]})
        log(f"  {1e6 / period:8.0f}/s: " + ", ".join(
            f"{i} lost {[r['lost'] for r in reps[i]]}" for i in active))
    return out


def figure_edges(board, floors):
    log("edge capture (pinbus vs peers vs C floor)")
    return ladder(lambda impl, count, period: points.edge_point(board, impl, floors, count, period),
                  EDGE_IMPLS, PERIODS_US if not QUICK else PERIODS_US[::3])


def figure_callbacks(board, floors):
    log("callbacks (pinwatch vs periphery thread vs C+GIL floor)")
    return ladder(lambda impl, count, period: points.callback_point(board, impl, count, period),
                  CALLBACK_IMPLS, PERIODS_US if not QUICK else PERIODS_US[::3])


SAMPLERS = {  # name -> (impl, timer slack of the floor loop)
    "floor": ("floor", 1),
    "floor (default slack)": ("floor", None),
    "railmeter": ("railmeter", None),
    "smbus2": ("smbus2", None),
}


def overshoots(stamps, interval_us):
    periods = [b - a for a, b in zip(stamps, stamps[1:])]
    return [p - interval_us / 1e6 for p in periods]


def figure_sampling(board, floors):
    log("sampling (railmeter vs smbus2 loop vs C floor)")
    out = {name: {"intervals": {}, "pool": {}, "notes": set()} for name in SAMPLERS}
    floor_rtt = []
    for interval in INTERVALS_US + [0]:
        count = int(SAMPLE_SECONDS * 1e6 / interval) if interval else BACK_TO_BACK
        reps = {name: [] for name in SAMPLERS}
        for _ in range(REPEATS):
            for name, (impl, slack) in SAMPLERS.items():
                r = points.sample_point(board, impl, floors, interval, count, slack)
                if r.get("note"):
                    out[name]["notes"].add(r["note"])
                t = r["t"]
                if interval:
                    over = overshoots(t, interval)
                    reps[name].append({"median": percentile(over, 50), "p99": percentile(over, 99),
                                       "n": len(t)})
                    out[name]["pool"].setdefault(str(interval), []).extend(over)
                else:
                    reps[name].append({"rate": (len(t) - 1) / (t[-1] - t[0]), "n": len(t)})
                    if name == "floor":
                        floor_rtt += r["rtt"]
        for name in SAMPLERS:
            out[name]["intervals"][str(interval)] = reps[name]
        log(f"  interval {interval} us done")
    for name in SAMPLERS:
        out[name]["notes"] = sorted(out[name]["notes"])
    return {"samplers": out, "floor_rtt": {"p50": percentile(floor_rtt, 50),
                                           "p99": percentile(floor_rtt, 99), "n": len(floor_rtt)}}


def figure_memory(board):
    log(f"memory and get_data over up to {MEMORY_SAMPLES} samples")
    return {"railmeter": points.memory_point(board, "railmeter", MEMORY_SAMPLES, MEMORY_SECONDS),
            "smbus2": points.memory_point(board, "smbus2", PEER_MEMORY_SAMPLES, MEMORY_SECONDS / 2)}


def figure_provisioning(board, floors):
    log("provisioning (boardtag vs minimal responder)")
    def services(text_name):
        floor = [floors["tcp_ok"], str(points.PORT), "600"]
        return {"floor": floor, WRITE_FLOOR: floor + [str(FIELD_LEN[text_name])],
                "boardtag": [str(common.BUILD / "boardtag" / "boardtag"), "eth"]}

    out = {name: {} for name in services("sn")}
    pools = {name: {} for name in services("sn")}
    for text_name, text in TEXTS.items():
        for name in services(text_name):
            out[name][text_name] = []
            pools[name][text_name] = []
        for _ in range(REPEATS):
            for name, argv in services(text_name).items():
                r = points.service_point(board, argv, floors["tcp_client"], text, COMMANDS)
                out[name][text_name].append({
                    "p50": percentile(r["rtt"], 50), "p99": percentile(r["rtt"], 99),
                    "per_s": r["count"] / r["total"], "not_ok": r["not_ok"]})
                pools[name][text_name] += r["rtt"]
    # The EEPROM write alone, spaced like the commands of the floor run.
    writes = {}
    for text_name, field_len in FIELD_LEN.items():
        pause = percentile(pools["floor"][text_name], 50) * 1e6
        w = points.eeprom_write_cost(board, floors, COMMANDS, field_len, pause)
        writes[text_name] = {"p50": percentile(w, 50), "p99": percentile(w, 99),
                             "field_len": field_len, "pause_us": pause}
    return {"services": out, "pool": pools, "eeprom_write": writes}


def cpu_times():
    """The machine's CPU time counters (the "cpu" line of /proc/stat)."""
    try:
        with open("/proc/stat") as f:
            return [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None


def steal_share(before, after):
    """Share of CPU time the hypervisor gave to others between two readings."""
    if not before or not after or len(before) < 8:
        return None
    delta = [b - a for a, b in zip(before, after)]
    total = sum(delta[:8])
    return delta[7] / total if total > 0 else None


def load_average():
    try:
        return os.getloadavg()
    except OSError:
        return None


def run_all(only):
    floors = common.floor_programs()
    results = {"meta": {
        "started": time.strftime("%Y-%m-%d %H:%M:%S"), "host": platform.node(),
        "cpus": os.cpu_count(), "kernel": platform.release(), "repeats": REPEATS,
        "quick": QUICK, "load_before": load_average(), "build": str(common.BUILD)}}
    begin = time.monotonic()
    sections = [
        ("edges", {"i2c": False}, lambda b: figure_edges(b, floors)),
        ("callbacks", {"i2c": False}, lambda b: figure_callbacks(b, floors)),
        ("sampling", {}, lambda b: figure_sampling(b, floors)),
        ("memory", {}, figure_memory),
        ("provisioning", {}, lambda b: figure_provisioning(b, floors)),
    ]
    for name, board_kw, fn in sections:
        if only and name not in only:
            continue
        t0, cpu0 = time.monotonic(), cpu_times()
        try:
            with Board(build_dir=str(common.BUILD), **board_kw) as board:
                results[name] = fn(board)
        except Exception as exc:  # one broken section must not lose the others
            log(f"{name} failed: {exc}")
            results["meta"].setdefault("failed", {})[name] = f"{type(exc).__name__}: {exc}"[:2000]
        results["meta"][f"{name}_s"] = time.monotonic() - t0
        results["meta"].setdefault("steal", {})[name] = steal_share(cpu0, cpu_times())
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
            merged["meta"].update(results["meta"])
            merged["meta"]["failed"] = failed
            results = merged
        common.OUT.mkdir(parents=True, exist_ok=True)
        raw.write_text(json.dumps(results))
    report.write(results, common.BENCH)
    log(f"wrote {common.BENCH / 'results.md'} and {common.BENCH / 'plots'}")


if __name__ == "__main__":
    main()
