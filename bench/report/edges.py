"""Figure 1, edge capture: pinbus against its C floor and its peers in a
closed loop."""

from report.cells import (at_least, at_most, calls_text, col, cpu_text, judge, med, num,
                          pair_diffs, pair_ratios, rate_cpu_goals, rate_text, sim_cpu_text,
                          steal_of, table, times, us, usv, with_range, within)
from report.plots import plot_latency, plot_runs

EDGE_NAMES = {"floor": "C poll loop (floor)", "pinbus": "pinbus", "pywatch": "Python select loop",
              "periphery": "periphery poll loop"}

GOALS = {
    "rate": at_least(0.9, "pinbus rate ≥ {limit} × C floor (closed loop)"),
    "cpu": at_most(1.1, "pinbus CPU per edge ≤ {limit} × C floor"),
    "waits": within(0.1, "pinbus blocking waits per edge = C floor's (within {limit})"),
    "rate_python": at_least(1.3, "pinbus rate ≥ {limit} × Python select loop"),
    "cpu_python": at_most(0.7, "pinbus CPU per edge ≤ {limit} × Python select loop"),
}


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


def edge_goals(fig):
    f, p = fig["floor"]["runs"], fig["pinbus"]["runs"]
    goals = rate_cpu_goals(p, f, steal_of(fig), GOALS["rate"], GOALS["cpu"])
    waits_p, waits_f = med(col(p, "cpu", "nvcsw")), med(col(f, "cpu", "nvcsw"))
    diffs = pair_diffs(col(p, "cpu", "nvcsw"), col(f, "cpu", "nvcsw"))
    goals.append(judge(GOALS["waits"], diffs, lambda v: f"{v:+.2f}", steal_of(fig),
                       f"{num(waits_p)} vs {num(waits_f)} per edge"))
    if "pywatch" in fig:
        goals += rate_cpu_goals(p, fig["pywatch"]["runs"], steal_of(fig), GOALS["rate_python"],
                                GOALS["cpu_python"])
    return goals


def section(fig, plots):
    """The figure's part of results.md, its goals; draws its plots."""
    doc = ["## 1. Edge capture: pinbus, closed loop", "",
           "The simulator makes the next edge only once the watcher has read the value file "
           f"since the last one, so the watcher sets the pace; {fig['floor']['runs'][0]['driven']} "
           "edges per run. The rate is edges seen per second of the train; the watcher's CPU, "
           "waits and calls are per edge it saw, the simulator's per edge it made; latency "
           "is the watcher's stamp minus the simulator's edge time.", "",
           edge_table(fig, EDGE_NAMES, "floor"), "",
           "![edges](plots/edges.png)", "", "![edge latency](plots/edges_latency.png)", ""]
    plot_runs(fig, EDGE_NAMES, plots / "edges.png", "Edge capture, closed loop: every run")
    plot_latency(fig, EDGE_NAMES, plots / "edges_latency.png", "Edge to stamp")
    return doc, edge_goals(fig)
