"""Figure 4, sampling: railmeter's timed runs against a C loop of the same
reads paced the same way, the sleep-only loop and smbus2; back to back."""

from report.cells import (at_least, at_most, calls_text, col, cpu_text, impls_of, judge, num,
                          pair_diffs, pair_ratios, rate_cpu_goals, rate_text, sim_cpu_text,
                          steal_of, table, times, us, with_range)
from report.memory import memory_table
from report.plots import ecdf_panels

SAMPLER_NAMES = {"floor": "C I2C_RDWR loop (floor)", "sleep": "C sleep-only loop",
                 "railmeter": "railmeter", "smbus2": "smbus2 loop"}

GOALS = {
    "overshoot": at_most(5e-6, "railmeter overshoot − floor's ≤ {limit} at {interval} µs", "5 µs"),
    "back_to_back": at_least(0.95, "railmeter back to back ≥ {limit} × floor's rate"),
    "cpu": at_most(1.1, "… at ≤ {limit} × the floor's CPU per sample"),
}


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
        goals.append(judge(GOALS["overshoot"], pair_diffs(col(r, "median"), col(f, "median")), us,
                           steal_of(point), interval=interval))
    point = fig.get("0")
    if point:
        goals += rate_cpu_goals(point["railmeter"]["runs"], point["floor"]["runs"], steal_of(point),
                                GOALS["back_to_back"], GOALS["cpu"])
    return goals


def plot_sampling(fig, path):
    panels = [(f"interval {iv} µs", "symlog", "period − interval (µs)", "fraction of periods",
               [(SAMPLER_NAMES[i], fig[iv][i]["pool"]) for i in SAMPLER_NAMES if i in fig[iv]])
              for iv in ("1000", "500", "200") if iv in fig]
    if panels:
        ecdf_panels(panels, path, "Sampling: overshoot of each period, all runs pooled")


def section(fig, memory, plots):
    """The figure's part of results.md (with the memory table), its goals;
    draws its plot."""
    doc = ["## 4. Sampling: railmeter", "",
           "Periods between consecutive sample stamps minus the interval; back to back, samples "
           "per second. Floor: a C loop of the same I2C_RDWR reads paced the same way with 1 ns "
           "timer slack; the sleep-only loop is that loop without the bus, the platform's own "
           "share of the overshoot.", "", sampling_table(fig), "",
           memory_table(memory), "", "![sampling](plots/sampling.png)", ""]
    plot_sampling(fig, plots / "sampling.png")
    return doc, sampling_goals(fig)
