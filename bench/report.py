"""Turns the raw numbers of run.py into bench/results.md and bench/plots/,
and the goals table that `make bench` prints.

Every cell is the median over the runs of a point with its range
[min–max]; a ratio or difference is taken within each interleaved pair
(run k of one implementation against run k of the other) and shown as the
median over the pairs with their range.  A goal whose point ran with more
than 5 % of the rig's CPU time stolen by the hypervisor is not judged."""

import pathlib
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from common import spread  # noqa: E402

STEAL_LIMIT = 0.05

EDGE_NAMES = {"floor": "C poll loop (floor)", "pinbus": "pinbus", "pywatch": "Python select loop",
              "periphery": "periphery poll loop"}
CALLBACK_NAMES = {"keepstate": "C loop, one thread state (floor)",
                  "ensure": "C loop, PyGILState per edge", "pinwatch": "pinwatch",
                  "periphery": "periphery poll thread"}
SAMPLER_NAMES = {"floor": "C I2C_RDWR loop (floor)", "sleep": "C sleep-only loop",
                 "railmeter": "railmeter", "smbus2": "smbus2 loop"}


# ---------------------------------------------------------------- formatting


def us(x):
    return "–" if x is None else f"{x * 1e6:.1f} µs"


def usv(x):
    """A value already in µs."""
    return "–" if x is None else f"{x:.1f} µs"


def num(x, digits=2):
    return "–" if x is None else f"{x:.{digits}f}"


def rate_text(x):
    if x is None:
        return "–"
    return f"{x / 1000:.1f} k/s" if x >= 1000 else f"{x:.0f} /s"


def times(x):
    return "–" if x is None else f"×{x:.2f}"


def pct(x):
    return "–" if x is None else f"{x:.0%}"


def with_range(values, fmt):
    s = spread(values)
    if s["median"] is None:
        return "–"
    if s["n"] == 1 or s["min"] == s["max"]:
        return fmt(s["median"])
    return f"{fmt(s['median'])} [{fmt(s['min'])}–{fmt(s['max'])}]"


def med(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


# ---------------------------------------------------------------- pairs and steal


def col(runs, *path):
    """The value at PATH in every run (None where missing)."""
    out = []
    for r in runs:
        for key in path:
            r = r.get(key) if isinstance(r, dict) else None
        out.append(r)
    return out


def pair_ratios(a, b):
    return [x / y if x is not None and y else None for x, y in zip(a, b)]


def pair_diffs(a, b):
    return [x - y if x is not None and y is not None else None for x, y in zip(a, b)]


def impls_of(point):
    """The implementations' entries of a point (without its "steal")."""
    return {k: v for k, v in point.items() if k != "steal"}


def steal_of(point, key="rig"):
    """Share of the CPU time stolen over the whole point, on the rig's CPUs
    (or, key "all", on the machine)."""
    s, t = (point.get("steal") or {}).get(key) or (0, 0)
    return s / t if t else None


def verdict(ok, steal):
    if steal is not None and steal > STEAL_LIMIT:
        return f"not judged (steal {steal:.0%})"
    if ok is None:
        return "not measured"
    return "met" if ok else "**missed**"


def goal(name, values, fmt, test, steal, extra=""):
    """One row of the goals table: VALUES are the per-pair figures, TEST
    judges their median."""
    m = med(values)
    ok = None if m is None else test(m)
    text = with_range(values, fmt) + (f" ({extra})" if extra else "")
    return [name, text, verdict(ok, steal), pct(steal)]


# ---------------------------------------------------------------- edges and callbacks


def cpu_text(runs, who="cpu"):
    total = col(runs, who, "cpu_us")
    user, sys_ = med(col(runs, who, "utime_us")), med(col(runs, who, "stime_us"))
    split = f" ({num(user, 1)} + {num(sys_, 1)})" if user is not None and sys_ is not None else ""
    return with_range(total, usv) + split


def sim_cpu_text(entry):
    """The simulator's CPU per operation: over every run when the daemon
    reports its own getrusage, else (reading /proc from outside misses its
    threads that end inside a run) from the counted run's task-clock."""
    runs = entry["runs"]
    if all(r.get("sim_source") == "rusage" for r in runs):
        return with_range(col(runs, "sim", "cpu_us"), usv)
    counted = entry.get("calls", {}).get("sim", {}).get("cpu_us")
    if counted is None:
        return with_range(col(runs, "sim", "cpu_us"), usv) + " (live threads)"
    return f"{counted:.1f} µs (counted run)"


def calls_text(fig, who, key="syscalls"):
    v = fig.get("calls", {}).get(who, {}).get(key)
    return num(v, 2)


def edge_table(fig, names, floor, queue=True):
    """QUEUE: show the run-queue wait (only where every thread that works
    lives to the end of the window)."""
    rows = []
    base = fig[floor]["runs"]
    for impl, label in names.items():
        if impl not in fig:
            continue
        runs = fig[impl]["runs"]
        rows.append([
            label, with_range(col(runs, "rate"), rate_text),
            with_range(pair_ratios(col(runs, "rate"), col(base, "rate")), times),
            sum(col(runs, "lost")),
            cpu_text(runs),
            with_range(pair_ratios(col(runs, "cpu", "cpu_us"), col(base, "cpu", "cpu_us")), times),
            with_range(col(runs, "cpu", "nvcsw"), num),
            calls_text(fig[impl], "worker"),
            *([with_range(col(runs, "queued_us"), usv)] if queue else []),
            sim_cpu_text(fig[impl]), calls_text(fig[impl], "sim"),
            with_range(col(runs, "p50"), us), with_range(col(runs, "p99"), us),
        ])
    head = ["implementation", "edges seen per second", "rate ×floor (pairs)", "edges lost",
            "CPU per edge seen (user + sys)", "CPU ×floor (pairs)", "blocking waits per edge seen",
            "system calls per edge seen", *(["waited for its CPU per edge seen"] if queue else []),
            "simulator CPU per edge", "simulator system calls per edge",
            "latency p50", "latency p99"]
    return table(head, rows)


def rate_cpu_goals(mine, base, s, rate_goal, rate_min, cpu_goal, cpu_max):
    """The two goals of a pair of implementations: MINE's rate at least
    RATE_MIN × BASE's, its CPU per operation at most CPU_MAX × BASE's; S is
    the point's steal."""
    return [goal(rate_goal, pair_ratios(col(mine, "rate"), col(base, "rate")), times,
                 lambda m: m >= rate_min, s),
            goal(cpu_goal, pair_ratios(col(mine, "cpu", "cpu_us"), col(base, "cpu", "cpu_us")),
                 times, lambda m: m <= cpu_max, s)]


def edge_goals(fig):
    f, p = fig["floor"]["runs"], fig["pinbus"]["runs"]
    goals = rate_cpu_goals(p, f, steal_of(fig), "pinbus rate ≥ 0.9 × C floor (closed loop)", 0.9,
                           "pinbus CPU per edge ≤ 1.1 × C floor", 1.1)
    waits_p, waits_f = med(col(p, "cpu", "nvcsw")), med(col(f, "cpu", "nvcsw"))
    diffs = pair_diffs(col(p, "cpu", "nvcsw"), col(f, "cpu", "nvcsw"))
    goals.append(goal("pinbus blocking waits per edge = C floor's (within 0.1)",
                      diffs, lambda v: f"{v:+.2f}", lambda m: abs(m) <= 0.1, steal_of(fig),
                      f"{num(waits_p)} vs {num(waits_f)} per edge"))
    if "pywatch" in fig:
        goals += rate_cpu_goals(p, fig["pywatch"]["runs"], steal_of(fig), "pinbus rate ≥ 1.3 × Python select loop",
                                1.3, "pinbus CPU per edge ≤ 0.7 × Python select loop", 0.7)
    return goals


def callback_goals(fig):
    return rate_cpu_goals(fig["pinwatch"]["runs"], fig["keepstate"]["runs"], steal_of(fig),
                          "pinwatch rate ≥ 0.9 × thread-state floor", 0.9,
                          "pinwatch CPU per edge ≤ 1.2 × thread-state floor", 1.2)


def smoke_table(rows):
    impls = list(rows[0]["runs"]) if rows else []
    out = []
    for row in rows:
        cells = [rate_text(1e6 / row["period_us"]) + f" ({row['count']} edges)"]
        for impl in impls:
            reps = row["runs"][impl]
            cells.append("; ".join(f"{r['lost']} ({r['unread']})" for r in reps))
        out.append(cells)
    names = {**CALLBACK_NAMES, **EDGE_NAMES}  # the smoke runs the edge peers
    return table(["timer-paced rate"] + [names.get(i, i) + ": lost (source merged) per run"
                                         for i in impls], out)


# ---------------------------------------------------------------- sampling


def sampling_table(fig):
    rows = []
    for interval in ("1000", "500", "200"):
        point = fig.get(interval)
        if not point:
            continue
        base = point["floor"]["runs"]
        for impl, runs in ((i, point[i]["runs"]) for i in SAMPLER_NAMES if i in point):
            rows.append([
                f"{interval} µs", SAMPLER_NAMES[impl], with_range(col(runs, "median"), us),
                with_range(pair_diffs(col(runs, "median"), col(base, "median")), us),
                with_range(col(runs, "p99"), us), cpu_text(runs),
                with_range(col(runs, "cpu", "nvcsw"), num), calls_text(point[impl], "worker"),
                sim_cpu_text(point[impl])])
    head = ["interval", "loop", "period − interval, median", "− floor's (pairs)",
            "period − interval, p99", "CPU per sample (user + sys)", "blocking waits per sample",
            "system calls per sample", "simulator CPU per sample"]
    text = [table(head, rows), ""]
    point = fig.get("0")
    if point:
        base = point["floor"]["runs"]
        rows = []
        for impl in (i for i in SAMPLER_NAMES if i in point):
            runs = point[impl]["runs"]
            rows.append([
                SAMPLER_NAMES[impl], with_range(col(runs, "rate"), rate_text),
                with_range(pair_ratios(col(runs, "rate"), col(base, "rate")), times),
                cpu_text(runs),
                with_range(pair_ratios(col(runs, "cpu", "cpu_us"), col(base, "cpu", "cpu_us")), times),
                with_range(col(runs, "cpu", "nvcsw"), num), calls_text(point[impl], "worker"),
                sim_cpu_text(point[impl]), calls_text(point[impl], "sim")])
        head = ["back to back", "samples per second", "×floor (pairs)", "CPU per sample (user + sys)",
                "CPU ×floor (pairs)", "blocking waits per sample", "system calls per sample",
                "simulator CPU per sample", "simulator system calls per sample"]
        text += [table(head, rows), "",
                 f"One I2C_RDWR register read in the floor's loop, back to back: p50 "
                 f"{with_range(col(base, 'rtt_p50'), us)}."]
    notes = sorted({r["note"] for p in fig.values() for v in impls_of(p).values()
                    for r in v["runs"] if r.get("note")})
    if notes:
        text += ["", "Notes from the runs: " + "; ".join(notes) + "."]
    return "\n".join(text)


def sampling_goals(fig):
    goals = []
    for interval in ("200", "500", "1000"):
        point = fig.get(interval)
        if not point:
            continue
        f, r = point["floor"]["runs"], point["railmeter"]["runs"]
        goals.append(goal(f"railmeter overshoot − floor's ≤ 5 µs at {interval} µs",
                          pair_diffs(col(r, "median"), col(f, "median")), us,
                          lambda m: m <= 5e-6, steal_of(point)))
    point = fig.get("0")
    if point:
        goals += rate_cpu_goals(point["railmeter"]["runs"], point["floor"]["runs"], steal_of(point),
                                "railmeter back to back ≥ 0.95 × floor's rate", 0.95,
                                "… at ≤ 1.1 × the floor's CPU per sample", 1.1)
    return goals


def memory_numbers(memory):
    rm = (memory or {}).get("railmeter")
    if not rm:
        return {}
    lengths = rm.get("lengths", [rm["n"]] * len(rm["get_data_s"]))
    costs = [c / n for c, n in zip(rm["get_data_s"], lengths) if n]
    return {"get_data_rate": [1 / c for c in costs if c], "get_data_ns": [c * 1e9 for c in costs],
            "buffer": (rm["rss_run"] - rm["rss_before"]) / max(rm.get("n_run", rm["n"]), 1),
            "with_list": (rm["rss_data"] - rm["rss_before"]) / max(rm["n"], 1),
            "n": rm["n"], "requested": rm.get("requested")}


def memory_table(memory):
    m = memory_numbers(memory)
    if not m:
        return ""
    rows = [["get_data, samples converted per second",
             with_range(m["get_data_rate"], lambda v: f"{v / 1e6:.2f} M/s")],
            ["get_data cost per sample", with_range(m["get_data_ns"], lambda v: f"{v:.0f} ns")],
            ["resident memory per sample while sampling", f"{m['buffer']:.1f} B"],
            ["… after get_data (buffer + returned list)", f"{m['with_list']:.1f} B"]]
    return (f"Over {m['n']} back-to-back samples (of {m['requested']} asked for; a run stops at "
            f"its time budget):\n\n" + table(["figure", "railmeter"], rows))


def memory_goals(memory):
    m = memory_numbers(memory)
    if not m:
        return []
    return [goal("get_data ≥ 2 M samples/s", m["get_data_rate"], lambda v: f"{v / 1e6:.2f} M/s",
                 lambda v: v >= 2e6, None),
            goal("memory per sample while sampling ≤ 32 B", [m["buffer"]], lambda v: f"{v:.1f} B",
                 lambda v: v <= 32, None)]


# ---------------------------------------------------------------- provisioning


def provisioning_table(points, base_name="responder + write"):
    rows = []
    for text, point in points.items():
        for name, v in impls_of(point).items():
            runs = v["runs"]
            base_key = base_name + name[len("boardtag"):] if name.startswith("boardtag") else None
            base = point.get(base_key, {}).get("runs") if base_key else None
            rows.append([
                f'"{text}"', name, with_range(col(runs, "p50"), us), with_range(col(runs, "p99"), us),
                with_range(col(runs, "per_s"), rate_text),
                with_range(col(runs, "service", "cpu_us"), usv),
                with_range(pair_ratios(col(runs, "service", "cpu_us"),
                                       col(base, "service", "cpu_us")), times) if base else "",
                with_range(col(runs, "service", "nvcsw"), num),
                calls_text(v, "worker"), calls_text(v, "worker", "writes_fd1"),
                with_range(col(runs, "queued_us"), usv),
                cpu_text(runs, "client"), sim_cpu_text(v),
                calls_text(v, "sim"), sum(col(runs, "not_ok"))])
    head = ["command", "service", "round trip p50", "round trip p99", "commands per second",
            "service CPU per command", "×responder + write (pairs)", "service blocking waits",
            "service system calls", "of them writes to stdout", "service waited for its CPU",
            "station client CPU (user + sys)",
            "simulator CPU", "simulator system calls", "replies not \"ok\""]
    return table(head, rows)


def write_alone(writes):
    return "; ".join(
        f'"{text}" ({w[b]["field_len"]} bytes) on {b}: p50 {us(w[b]["p50"])}, p99 {us(w[b]["p99"])}'
        for text, w in writes.items() for b in w)


def provisioning_goals(fig):
    goals = []
    for text, point in fig["points"].items():
        b, w = point["boardtag"]["runs"], point["responder + write"]["runs"]
        goals.append(goal(f'boardtag CPU per command ≤ 1.2 × responder writing the same field ("{text}")',
                          pair_ratios(col(b, "service", "cpu_us"), col(w, "service", "cpu_us")),
                          times, lambda m: m <= 1.2, steal_of(point)))
    writes = [point["boardtag"].get("calls", {}).get("worker", {}).get("writes_fd1")
              for point in fig["points"].values()]
    goals.append(goal("boardtag: at most one trace write per command",
                      [max(w for w in writes if w is not None)] if any(w is not None for w in writes)
                      else [], lambda v: f"{v:.2f} per command", lambda m: m <= 1.0 + 1e-9, None))
    return goals


def boardlike_text(fig):
    out = []
    point = fig["provisioning"]["sn"]
    b = point["boardtag"]["runs"]
    alone = fig["eeprom_write"]["sn"]["fuse"]["p50"]
    b50 = med(col(b, "p50"))
    w50 = med(col(point["responder + write"]["runs"], "p50"))
    out.append(provisioning_table(fig["provisioning"]))
    out.append("")
    share = (b50 - alone) / b50 if b50 and alone else None
    rest = (f"{us(b50 - alone)}, {share:.2%}" if share is not None and share >= 0 else
            f"nothing measurable: the round trip is {us(alone - b50)} shorter than the write's "
            f"median" if share is not None else "–")
    out.append(f'The "sn" field written alone from C in the board: p50 {us(alone)}. Of boardtag\'s '
               f'round trip ({us(b50)}), everything but that write (network, parsing, messages, the '
               f'simulator\'s control) is {rest}; the responder that writes the same field takes '
               f'{us(w50)}.')
    out.append("")
    s = fig["sampling"]
    rows = []
    for interval, point in s.items():
        f = point["floor"]["runs"]
        for impl in ("floor", "railmeter"):
            runs = point[impl]["runs"]
            if interval == "0":
                rows.append(["back to back", SAMPLER_NAMES[impl], with_range(col(runs, "rate"), rate_text),
                             with_range(pair_ratios(col(runs, "rate"), col(f, "rate")), times),
                             cpu_text(runs)])
            else:
                rows.append([f"{interval} µs", SAMPLER_NAMES[impl],
                             with_range(col(runs, "median"), us) + " over",
                             with_range(pair_diffs(col(runs, "median"), col(f, "median")), us),
                             cpu_text(runs)])
    out.append(table(["interval", "loop", "samples per second / overshoot", "against floor (pairs)",
                      "CPU per sample (user + sys)"], rows))
    b2b = s.get("0", {}).get("floor", {}).get("runs")
    per_read = 1 / med(col(b2b, "rate")) if b2b and med(col(b2b, "rate")) else None
    out += ["", f"Beside the chips' own limits: one INA226 register read takes about 112 µs on a "
            f"400 kHz bus (at most about 8.9 k reads per second), the floor here takes "
            f"{us(per_read)} per read back to back; the AT24C02 takes 5 ms per page write cycle, "
            f"about 50 ms for the ten pages of a serial number."]
    return "\n".join(out)


# ---------------------------------------------------------------- plots


def ecdf(ax, values, label, scale=1e6):
    vals = sorted(v * scale for v in values if v is not None)
    if not vals:
        return
    n = len(vals)
    ax.plot(vals, [(i + 1) / n for i in range(n)], label=label, drawstyle="steps-post")


def ecdf_panels(panels, path, suptitle=None):
    """One row of ECDF panels: each (title, xscale, xlabel, ylabel, series),
    series a list of (label, values in seconds)."""
    f, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels) + 1, 4.2), squeeze=False)
    for ax, (title, xscale, xlabel, ylabel, series) in zip(axes[0], panels):
        for label, values in series:
            ecdf(ax, values, label)
        ax.set(xscale=xscale, xlabel=xlabel, ylabel=ylabel, title=title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    if suptitle:
        f.suptitle(suptitle)
    f.tight_layout()
    f.savefig(path, dpi=90)
    plt.close(f)


def plot_runs(fig, names, path, title):
    """Per implementation: every run's rate and CPU per edge (worker and
    simulator), one dot per run."""
    f, axes = plt.subplots(1, 2, figsize=(13, 4.2))
    impls = [i for i in names if i in fig]
    for x, impl in enumerate(impls):
        runs = fig[impl]["runs"]
        axes[0].plot([x] * len(runs), [r or 0 for r in col(runs, "rate")], "o", alpha=0.6)
        axes[1].plot([x - 0.1] * len(runs), col(runs, "cpu", "cpu_us"), "o", color="C0", alpha=0.6,
                     label="worker" if x == 0 else None)
        sim = fig[impl].get("calls", {}).get("sim", {}).get("cpu_us")
        axes[1].plot([x + 0.1], [sim], "s", color="C1", alpha=0.6,
                     label="simulator (counted run)" if x == 0 else None)
    for ax, ylabel in zip(axes, ("edges seen per second", "CPU per edge (µs)")):
        ax.set_xticks(range(len(impls)), [names[i] for i in impls], rotation=12, fontsize=8)
        ax.set_ylabel(ylabel)
        ax.set_ylim(bottom=0)
        ax.grid(True, axis="y", alpha=0.3)
    axes[1].legend(fontsize=8)
    f.suptitle(title)
    f.tight_layout()
    f.savefig(path, dpi=90)
    plt.close(f)


def plot_latency(fig, names, path, title):
    series = [(label, fig[impl]["pool"]) for impl, label in names.items() if impl in fig]
    ecdf_panels([(f"{title}, closed loop, all runs pooled", "log", "latency (µs)",
                  "fraction of edges", series)], path)


def plot_sampling(fig, path):
    panels = [(f"interval {iv} µs", "symlog", "period − interval (µs)", "fraction of periods",
               [(SAMPLER_NAMES[i], fig[iv][i]["pool"]) for i in SAMPLER_NAMES if i in fig[iv]])
              for iv in ("1000", "500", "200") if iv in fig]
    if panels:
        ecdf_panels(panels, path, "Sampling: overshoot of each period, all runs pooled")


def plot_provisioning(fig, path):
    panels = [(f'"{text}" over one connection', "log", "round trip (µs)", "fraction of commands",
               [(name, v["pool"]) for name, v in impls_of(point).items()])
              for text, point in fig["points"].items()]
    ecdf_panels(panels, path)


# ---------------------------------------------------------------- document


def fmt_load(load):
    return "–" if not load else " ".join(f"{v:.2f}" for v in load)


def header(meta):
    steal = {k: v for k, v in meta.get("steal", {}).items()}
    rig = meta.get("rig", {})
    lines = [
        "# Benchmarks on the simulated board", "",
        f"Generated by `make bench` ({'quick run, ' if meta.get('quick') else ''}{meta['pairs']} "
        f"interleaved runs of every implementation per point) on {meta['started']}, {meta['cpus']} "
        f"CPUs, kernel {meta['kernel']}; load average before {fmt_load(meta.get('load_before'))}, "
        f"after {fmt_load(meta.get('load_after'))}; whole run {meta.get('total_s', 0) / 60:.1f} min.",
        "",
        "Every cell is the median over the runs with its range [min–max]; \"(pairs)\" columns are "
        "the median and range of the ratio (or difference) within each interleaved pair. CPU figures "
        "are per operation (edge, sample, command): user + system time from the process's own "
        "getrusage over the measured window (the provisioning services: schedstat, read from "
        "outside), the blocking waits are its voluntary context switches, "
        "system calls come from a separate counted run (perf, raw_syscalls). Latencies are reported, "
        "not judged.", "",
        f"Rig: watchers and the simulator's GPIO threads on CPU {rig.get('watcher')}, railmeter's "
        f"sampler and the simulator's I2C thread on CPU {rig.get('sampler')}, the provisioning "
        f"service and the simulator's EEPROM thread on CPU {rig.get('service')}, the station "
        f"client on CPU {rig.get('client')} (None: unpinned).", ""]
    if steal:
        lines += ["Steal (CPU time the hypervisor gave to other guests) over each section, whole "
                  "machine: " + ", ".join(f"{k} {pct(s / t if t else None)}" for k, (s, t) in steal.items())
                  + f". A goal whose runs had more than {STEAL_LIMIT:.0%} of the rig's CPU time "
                  "stolen is not judged.", ""]
    load = meta.get("load", {})
    if load:
        lines += ["Load average (1 min) at the end of each section: "
                  + ", ".join(f"{k} {v[0]:.1f}" for k, v in load.items() if v) + ".", ""]
    for text in meta.get("notes", []):
        lines += [f"Note: {text}.", ""]
    for name, error in meta.get("failed", {}).items():
        lines += [f"**Section {name} failed and was not measured:** `{error.splitlines()[0]}`", ""]
    return lines


def write(results, bench_dir):
    """Writes results.md and the plots; returns the goals table as text."""
    bench_dir = pathlib.Path(bench_dir)
    plots = bench_dir / "plots"
    plots.mkdir(exist_ok=True)
    doc = header(results["meta"])
    goals_at = len(doc)
    goals = []
    if "edges" in results:
        fig = results["edges"]
        doc += ["## 1. Edge capture: pinbus, closed loop", "",
                "The simulator makes the next edge only once the watcher has read the value file "
                f"since the last one, so the watcher sets the pace; {fig['floor']['runs'][0]['driven']} "
                "edges per run. The rate is edges seen per second of the train; the watcher's CPU, "
                "waits and calls are per edge it saw, the simulator's per edge it made; latency "
                "is the watcher's stamp minus the simulator's edge time.", "",
                edge_table(fig, EDGE_NAMES, "floor"), "",
                "![edges](plots/edges.png)", "", "![edge latency](plots/edges_latency.png)", ""]
        goals += edge_goals(fig)
        plot_runs(fig, EDGE_NAMES, plots / "edges.png", "Edge capture, closed loop: every run")
        plot_latency(fig, EDGE_NAMES, plots / "edges_latency.png", "Edge to stamp")
    if "callbacks" in results:
        fig = results["callbacks"]
        doc += ["## 2. Callbacks: pinwatch, closed loop", "",
                "The same callback (it appends time.time() to a list) called on every edge. "
                "Floors: the C poll loop calling it through one thread state kept for the thread's "
                "life (prebuilt \"0\\n\"/\"1\\n\" arguments), and the same loop with a "
                "PyGILState_Ensure/Release round trip per edge. Latency is the callback's entry "
                "minus the edge time.", "",
                edge_table(fig, CALLBACK_NAMES, "keepstate", queue=False), "",
                "![callbacks](plots/callbacks.png)", "",
                "![callback latency](plots/callbacks_latency.png)", ""]
        goals += callback_goals(fig)
        plot_runs(fig, CALLBACK_NAMES, plots / "callbacks.png", "Callbacks, closed loop: every run")
        plot_latency(fig, CALLBACK_NAMES, plots / "callbacks_latency.png", "Edge to callback")
    if "smoke" in results:
        doc += ["## 3. Timer-paced trains (smoke test)", "",
                "Edges paced by the simulator's timer, whoever watches. Beside each run's loss is "
                "the number of edges the source itself merged: toggles that came while no reader "
                "had read the value since the edge before, which no watcher can tell apart. A loss "
                "beyond that count is the watcher's.", "", smoke_table(results["smoke"]), ""]
    if "sampling" in results:
        doc += ["## 4. Sampling: railmeter", "",
                "Periods between consecutive sample stamps minus the interval; back to back, samples "
                "per second. Floor: a C loop of the same I2C_RDWR reads paced the same way with 1 ns "
                "timer slack; the sleep-only loop is that loop without the bus, the platform's own "
                "share of the overshoot.", "", sampling_table(results["sampling"]), "",
                memory_table(results.get("memory")), "", "![sampling](plots/sampling.png)", ""]
        goals += sampling_goals(results["sampling"])
        plot_sampling(results["sampling"], plots / "sampling.png")
    goals += memory_goals(results.get("memory"))
    if "provisioning" in results:
        fig = results["provisioning"]
        doc += ["## 5. Provisioning: boardtag", "",
                "Round trips over one TCP connection from the station namespace across the veth "
                "link. \"responder\" answers \"ok\" and touches nothing; \"responder + write\" also "
                "writes the same field at the same offset as the command does; \"(tmpfs)\" runs "
                "the service against a plain file on tmpfs at the EEPROM's path instead of the "
                "simulator's FUSE device. The service's CPU is read from /proc (schedstat) over the "
                "timed commands; its messages go to /dev/null.", "",
                provisioning_table(fig["points"]), "",
                "The identity field written alone from C in the board: " + write_alone(fig["eeprom_write"])
                + ".", "", "![provisioning](plots/provisioning.png)", ""]
        goals += provisioning_goals(fig)
        plot_provisioning(fig, plots / "provisioning.png")
    if "boardlike" in results:
        doc += ["## 6. Board-like: the simulator's bus and EEPROM timing on", "",
                "The same figures with the simulated I2C bus clocked at 400 kHz and the AT24C02's "
                "5 ms write cycle per page: what a board would see.", "",
                boardlike_text(results["boardlike"]), ""]
    goals_text = table(["goal", "measured (median over pairs [range])", "verdict", "steal"], goals)
    doc[goals_at:goals_at] = ["## Goals", "", goals_text, ""]
    (bench_dir / "results.md").write_text("\n".join(doc) + "\n")
    return goals_text
