"""Turns the raw numbers of run.py into bench/results.md and bench/plots/.

Every figure is the median over the repeats with its range [min–max] and a
ratio to the floor (or to the kit's module, for peers)."""

import pathlib
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from common import ratio, spread  # noqa: E402

EDGE_NAMES = {"floor": "C poll loop (floor)", "pinbus": "pinbus", "pywatch": "Python select loop",
              "periphery": "periphery poll loop"}
CALLBACK_NAMES = {"benchgil": "C loop + PyGILState (floor)", "pinwatch": "pinwatch",
                  "periphery": "periphery poll thread"}
GOAL_LOSSLESS = 0.8
GOAL_OVERSHOOT_US = 15.0
GOAL_BACK_TO_BACK = 0.8
GOAL_GET_DATA = 2e6
GOAL_RTT = 1.5
WRITE_FLOOR = "floor + EEPROM write"


# ---------------------------------------------------------------- formatting


def us(x):
    return "–" if x is None else f"{x * 1e6:.1f} µs"


def rate_text(x):
    if x is None:
        return "–"
    return f"{x / 1000:.1f} k/s" if x >= 1000 else f"{x:.0f} /s"


def times(x):
    return "–" if x is None else f"×{x:.2f}"


def with_range(values, fmt):
    s = spread(values)
    if s["median"] is None:
        return "–"
    if s["n"] == 1:
        return fmt(s["median"])
    return f"{fmt(s['median'])} [{fmt(s['min'])}–{fmt(s['max'])}]"


def med(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def verdict(ok):
    return "met" if ok else "**missed**"


# ---------------------------------------------------------------- edge figures


def lossless_rate(rows, strict):
    """Highest rate up to which no edge was lost: in every repeat (strict)
    or in the median repeat."""
    best = 0.0
    for row in rows:
        lost = [r["lost"] for r in row["reps"]]
        clean = max(lost) == 0 if strict else statistics.median(lost) == 0
        if not clean:
            break
        best = row["rate"]
    return best


def row_at(rows, rate):
    for row in rows:
        if abs(row["rate"] - rate) < 1e-6:
            return row
    return None


def common_clean_rate(fig, names):
    """The highest rate at which every implementation's median repeat lost
    nothing (the rate at which latencies compare like for like)."""
    return min(lossless_rate(fig[n], strict=False) for n in names) or None


def edge_tables(fig, names, floor, per_s_label):
    impls = list(names)
    lossless = {i: lossless_rate(fig[i], strict=False) for i in impls}
    strict = {i: lossless_rate(fig[i], strict=True) for i in impls}
    ref = fig[floor][0]["rate"]
    clean = common_clean_rate(fig, impls)
    summary = []
    for i in impls:
        at_ref = row_at(fig[i], ref)
        at_clean = row_at(fig[i], clean) if clean else None
        p99_ref = med([r["p99"] for r in at_ref["reps"]]) if at_ref else None
        floor_p99 = med([r["p99"] for r in row_at(fig[floor], ref)["reps"]])
        summary.append([
            names[i], rate_text(lossless[i]), times(ratio(lossless[i], lossless[floor])),
            rate_text(strict[i]),
            with_range([r["p50"] for r in at_ref["reps"]], us) if at_ref else "–",
            with_range([r["p99"] for r in at_ref["reps"]], us) if at_ref else "–",
            times(ratio(p99_ref, floor_p99)),
            with_range([r["p99"] for r in at_clean["reps"]], us) if at_clean else "–",
        ])
    head = ["implementation", "lossless rate (median run)", "ratio to floor",
            "lossless rate (every run)", f"latency p50 at {rate_text(ref)}",
            f"p99 at {rate_text(ref)}", "p99 ratio to floor",
            f"p99 at {rate_text(clean)} (all lossless)"]
    text = [table(head, summary), ""]
    ladder_rows = []
    rates = sorted({row["rate"] for i in impls for row in fig[i]})
    for rate in rates:
        cells = [rate_text(rate)]
        for i in impls:
            row = row_at(fig[i], rate)
            if not row:
                cells.append("not run (left after losses)")
                continue
            got = with_range([r["stamped"] / r["driven"] for r in row["reps"]], lambda v: f"{v:.3f}")
            extra = ""
            if per_s_label:
                extra = " · " + with_range([r["per_s"] for r in row["reps"]], rate_text)
            cells.append(f"{got}{extra} · p50 {us(med([r['p50'] for r in row['reps']]))}"
                         f" · p99 {us(med([r['p99'] for r in row['reps']]))}")
        ladder_rows.append(cells)
    head = ["edge rate"] + [names[i] for i in impls]
    text += ["Per rate: fraction of driven edges " + ("and callbacks per second " if per_s_label else "")
             + "(median [min–max] over the runs), and the median over the runs of the p50 and p99 "
             "latency. Runs of an implementation stop after two lossy rates in a row.", "",
             table(head, ladder_rows)]
    return "\n".join(text), lossless, ref, clean


def p99_at(fig, impl, rate):
    row = row_at(fig[impl], rate)
    return med([r["p99"] for r in row["reps"]]) if row else None


def edge_goals(fig, lossless, ref):
    goals = []
    f, p = lossless["floor"], lossless["pinbus"]
    floor_p50 = med([r["p50"] for r in row_at(fig["floor"], ref)["reps"]])
    pinbus_p50 = med([r["p50"] for r in row_at(fig["pinbus"], ref)["reps"]])
    if f == 0:
        work = (f"the platform: even the floor loop loses edges at {rate_text(ref)}, the lowest rate "
                f"(stalls of the simulator's FUSE round trips on this machine)")
    else:
        work = (f"per-edge work of the watcher beyond the floor's poll+lseek+read: p50 stamp "
                f"latency {us(pinbus_p50)} vs the floor's {us(floor_p50)} at {rate_text(ref)}")
    ok = f > 0 and p >= GOAL_LOSSLESS * f
    goals.append(["pinbus lossless rate ≥ 0.8 × floor's", f"{rate_text(p)} vs {rate_text(f)} "
                  f"({times(ratio(p, f))})", verdict(ok), "" if ok else work])
    for peer in ("pywatch", "periphery"):
        ok = p > lossless[peer]
        if ok:
            cause = ""
        elif p >= f:
            cause = (f"the platform: pinbus is already at the floor loop's own lossless rate "
                     f"({rate_text(f)}), the most this machine lets any watcher keep")
        else:
            cause = work
        goals.append([f"pinbus lossless rate ahead of {EDGE_NAMES[peer]}",
                      f"{rate_text(p)} vs {rate_text(lossless[peer])}", verdict(ok), cause])
        mine, theirs, floor_p99 = (p99_at(fig, i, ref) for i in ("pinbus", peer, "floor"))
        ok = mine is not None and theirs is not None and mine < theirs
        runs = [[r["p99"] for r in row_at(fig[i], ref)["reps"]] for i in ("pinbus", peer)]
        if ok:
            cause = ""
        elif floor_p99 is not None and theirs is not None and floor_p99 >= theirs:
            cause = (f"the host's scheduling stalls: the tail is not the watcher's, even the floor "
                     f"loop's p99 ({us(floor_p99)}) is not below the peer's")
        elif min(runs[0]) <= max(runs[1]):
            cause = (f"the host's scheduling stalls: the runs' p99 overlap (pinbus "
                     f"{with_range(runs[0], us)}, peer {with_range(runs[1], us)}) while the p50 "
                     f"is {us(pinbus_p50)} against the floor's {us(floor_p50)}")
        else:
            cause = work
        goals.append([f"pinbus p99 stamp latency below {EDGE_NAMES[peer]} (at {rate_text(ref)})",
                      f"{us(mine)} vs {us(theirs)}", verdict(ok), cause])
    return goals


# ---------------------------------------------------------------- sampling


def sampling_tables(fig, memory):
    s = fig["samplers"]
    names = list(s)
    rows = []
    for interval in ("1000", "500", "200"):
        for what in ("median", "p99"):
            floor_v = med([r[what] for r in s["floor"]["intervals"][interval]])
            cells = [f"{interval} µs: period − interval, {what}"]
            for n in names:
                vals = [r[what] for r in s[n]["intervals"][interval]]
                cells.append(f"{with_range(vals, us)} ({times(ratio(med(vals), floor_v))})")
            rows.append(cells)
    floor_rate = med([r["rate"] for r in s["floor"]["intervals"]["0"]])
    cells = ["interval 0: samples per second"]
    for n in names:
        vals = [r["rate"] for r in s[n]["intervals"]["0"]]
        cells.append(f"{with_range(vals, rate_text)} ({times(ratio(med(vals), floor_rate))})")
    rows.append(cells)
    text = [table(["figure"] + names, rows), "",
            f"Ratios in brackets are to the C floor with minimal timer slack. One I2C_RDWR register "
            f"read (floor, back to back): p50 {us(fig['floor_rtt']['p50'])}, "
            f"p99 {us(fig['floor_rtt']['p99'])} over {fig['floor_rtt']['n']} reads."]
    notes = [f"{n}: {note}" for n in names for note in s[n]["notes"]]
    if notes:
        text += ["", "Notes from the runs: " + "; ".join(notes) + "."]
    if memory:
        text += ["", memory_table(memory)]
    return "\n".join(text)


def memory_numbers(memory):
    rm, sm = memory.get("railmeter"), memory.get("smbus2")
    out = {}
    if rm:
        lengths = rm.get("lengths", [rm["n"]] * len(rm["get_data_s"]))
        costs = [c / n for c, n in zip(rm["get_data_s"], lengths)]
        out["get_data_rate"] = [1 / c for c in costs]
        out["get_data_ns"] = [c * 1e9 for c in costs]
        out["rm_buffer"] = (rm["rss_run"] - rm["rss_before"]) / rm.get("n_run", rm["n"])
        out["rm_with_list"] = (rm["rss_data"] - rm["rss_before"]) / rm["n"]
        out["rm_n"] = rm["n"]
    if sm:
        out["sm_list"] = (sm["rss_run"] - sm["rss_before"]) / sm["n"]
        out["sm_n"] = sm["n"]
    return out


def memory_table(memory):
    m = memory_numbers(memory)
    rows = []
    if "get_data_rate" in m:
        rows.append(["get_data conversion, samples per second",
                     with_range(m["get_data_rate"], lambda v: f"{v / 1e6:.2f} M/s"),
                     "– (the loop builds its Python objects while sampling)"])
        rows.append(["get_data cost per sample", with_range(m["get_data_ns"], lambda v: f"{v:.0f} ns"), "–"])
    rows.append(["resident memory per sample while sampling",
                 f"{m.get('rm_buffer', 0):.1f} B (sample buffer)" if "rm_buffer" in m else "–",
                 f"{m.get('sm_list', 0):.1f} B (list of tuples)" if "sm_list" in m else "–"])
    rows.append(["… after get_data (buffer + returned list)",
                 f"{m['rm_with_list']:.1f} B" if "rm_with_list" in m else "–", "–"])
    rm, sm = memory.get("railmeter", {}), memory.get("smbus2", {})
    return (f"Memory and get_data over {m.get('rm_n', 0)} back-to-back samples of "
            f"{rm.get('requested', 0)} asked for, smbus2 loop {m.get('sm_n', 0)} of "
            f"{sm.get('requested', 0)} (a run stops short when the bus is too slow for it to fit "
            f"its time budget; memory per sample does not depend on the length):\n\n" + table(["figure", "railmeter", "smbus2 loop"], rows))


def sampling_goals(fig, memory):
    s = fig["samplers"]
    goals = []
    rm = med([r["median"] for r in s["railmeter"]["intervals"]["1000"]])
    floor_min = med([r["median"] for r in s["floor"]["intervals"]["1000"]])
    floor_default = med([r["median"] for r in s["floor (default slack)"]["intervals"]["1000"]])
    ok = rm is not None and rm <= GOAL_OVERSHOOT_US * 1e-6
    if ok:
        cause = ""
    elif floor_min is not None and floor_min > GOAL_OVERSHOOT_US * 1e-6:
        cause = (f"the platform's sleep overshoot: the C loop with 1 ns timer slack already "
                 f"overshoots by {us(floor_min)}")
    elif floor_default is not None and abs(rm - floor_default) < abs(rm - floor_min):
        cause = (f"timer slack: the sampler overshoots like a C loop with the default 50 µs slack "
                 f"({us(floor_default)}), against {us(floor_min)} with 1 ns slack")
    else:
        cause = f"per-cycle work beyond the floor's (floor {us(floor_min)})"
    goals.append(["railmeter median overshoot at 1000 µs ≤ 15 µs", us(rm), verdict(ok), cause])
    rate = med([r["rate"] for r in s["railmeter"]["intervals"]["0"]])
    floor_rate = med([r["rate"] for r in s["floor"]["intervals"]["0"]])
    ok = rate is not None and floor_rate and rate >= GOAL_BACK_TO_BACK * floor_rate
    rm_rates = [r["rate"] for r in s["railmeter"]["intervals"]["0"]]
    floor_rates = [r["rate"] for r in s["floor"]["intervals"]["0"]]
    if ok:
        cause = ""
    elif max(rm_rates) >= min(floor_rates):
        cause = (f"the host's noise: the runs overlap (railmeter {with_range(rm_rates, rate_text)}, "
                 f"C loop {with_range(floor_rates, rate_text)}); per sample both do the same "
                 f"I2C_RDWR round trip")
    else:
        cause = "per-sample work beyond the I2C_RDWR round trip"
    goals.append(["railmeter back-to-back rate ≥ 0.8 × C loop's",
                  f"{rate_text(rate)} vs {rate_text(floor_rate)} ({times(ratio(rate, floor_rate))})",
                  verdict(ok), cause])
    m = memory_numbers(memory or {})
    if "get_data_rate" in m:
        g = med(m["get_data_rate"])
        ok = g >= GOAL_GET_DATA
        goals.append(["get_data ≥ 2 M samples/s", f"{g / 1e6:.2f} M/s", verdict(ok),
                      "" if ok else f"object creation per sample ({med(m['get_data_ns']):.0f} ns)"])
    # A figure on which railmeter is behind counts as noise when the runs of
    # the two overlap; otherwise it is the sampler's own cost.
    behind, noise = [], []

    def compare(label, mine, theirs, better, fmt):
        a, b = med(mine), med(theirs)
        if a is None or b is None or not better(a, b):
            behind.append(f"{label} ({fmt(a)} vs {fmt(b)})")
            if mine and theirs and min(mine) <= max(theirs) and min(theirs) <= max(mine):
                noise.append(label)

    for interval in ("1000", "500", "200"):
        for what in ("median", "p99"):
            compare(f"{what} at {interval} µs",
                    [abs(r[what]) for r in s["railmeter"]["intervals"][interval]],
                    [abs(r[what]) for r in s["smbus2"]["intervals"][interval]],
                    lambda a, b: a < b, us)
    compare("back-to-back rate", rm_rates, [r["rate"] for r in s["smbus2"]["intervals"]["0"]],
            lambda a, b: a > b, rate_text)
    if "rm_buffer" in m and "sm_list" in m and m["rm_buffer"] >= m["sm_list"]:
        behind.append("memory per sample")
    cause = ""
    if noise:
        cause = "the host's noise, the runs of the two overlapping, on: " + ", ".join(noise)
    if len(noise) < len(behind):
        cause += ("; " if cause else "") + "elsewhere per-sample work of the sampler"
    goals.append(["railmeter ahead of the smbus2 loop on every figure",
                  "ahead on all" if not behind else "behind on " + ", ".join(behind),
                  verdict(not behind), cause])
    return goals


# ---------------------------------------------------------------- provisioning


def provisioning_tables(fig):
    svc = fig["services"]
    rows = []
    for text in svc["floor"]:
        floor_p50 = med([r["p50"] for r in svc["floor"][text]])
        floor_ps = med([r["per_s"] for r in svc["floor"][text]])
        for name in svc:
            reps = svc[name][text]
            p50 = med([r["p50"] for r in reps])
            ps = med([r["per_s"] for r in reps])
            rows.append([f'"{text}"', name, with_range([r["p50"] for r in reps], us),
                         with_range([r["p99"] for r in reps], us), times(ratio(p50, floor_p50)),
                         with_range([r["per_s"] for r in reps], rate_text), times(ratio(ps, floor_ps)),
                         sum(r["not_ok"] for r in reps)])
    head = ["command", "service", "round trip p50", "round trip p99", "p50 ratio to floor",
            "commands per second", "ratio to floor", "replies not \"ok\""]
    writes = "; ".join(
        f'"{text}" ({w["field_len"]} bytes, one every {w["pause_us"]:.0f} µs): p50 {us(w["p50"])}, '
        f'p99 {us(w["p99"])}' for text, w in fig["eeprom_write"].items())
    return (table(head, rows) + "\n\n" +
            "The identity-field write alone, from C in the board, spaced like the floor's commands: "
            + writes + ".")


def provisioning_goals(fig):
    svc = fig["services"]
    goals = []
    for text in svc["floor"]:
        floor_p50 = med([r["p50"] for r in svc["floor"][text]])
        mine = med([r["p50"] for r in svc["boardtag"][text]])
        r = ratio(mine, floor_p50)
        ok = r is not None and r <= GOAL_RTT
        cause = ""
        if not ok and mine is not None:
            write_runs = [r["p50"] for r in svc.get(WRITE_FLOOR, {}).get(text, [])]
            mine_runs = [r["p50"] for r in svc["boardtag"][text]]
            with_write = med(write_runs)
            if with_write is not None:
                write_part, handling = with_write - floor_p50, mine - with_write
                overlap = min(mine_runs) <= max(write_runs)
                if write_part >= handling or overlap:
                    cause = (f"the EEPROM write, a FUSE round trip through the simulator: a "
                             f"responder that also writes the field takes {us(with_write)}, "
                             f"{us(write_part)} more than the bare one")
                    cause += (f"; boardtag's runs ({with_range(mine_runs, us)}) overlap its runs "
                              f"({with_range(write_runs, us)}), the rest is noise" if overlap else
                              f"; boardtag's own command handling adds {us(handling)}")
                else:
                    cause = (f"boardtag's command handling (parsing, messages): {us(handling)} beyond "
                             f"a responder that also writes the field ({us(with_write)}); the write "
                             f"itself costs {us(write_part)}")
            else:
                cause = f"{us(mine - floor_p50)} beyond the responder"
        goals.append([f'boardtag round trip ≤ 1.5 × minimal responder ("{text}")',
                      f"{us(mine)} vs {us(floor_p50)} ({times(r)})", verdict(ok), cause])
    return goals


# ---------------------------------------------------------------- plots


def ecdf(ax, values, label, scale=1e6):
    vals = sorted(v * scale for v in values)
    if not vals:
        return
    n = len(vals)
    ax.plot(vals, [(i + 1) / n for i in range(n)], label=label, drawstyle="steps-post")


def plot_ladder(fig, names, path, title, per_s):
    f, axes = plt.subplots(1, 3 if per_s else 2, figsize=(15 if per_s else 11, 4.2))
    ax_loss, ax_p99 = axes[0], axes[1]
    for impl, label in names.items():
        rows = fig[impl]
        rates = [r["rate"] for r in rows]
        for ax, key, scale in ((ax_loss, "frac", 1), (ax_p99, "p99", 1e6)):
            vals = [[(x["stamped"] / x["driven"]) if key == "frac" else (x["p99"] or 0) * scale
                     for x in r["reps"]] for r in rows]
            mids = [statistics.median(v) for v in vals]
            err = [[m - min(v) for m, v in zip(mids, vals)], [max(v) - m for m, v in zip(mids, vals)]]
            ax.errorbar(rates, mids, yerr=err, marker="o", capsize=3, label=label)
        if per_s:
            vals = [[x["per_s"] for x in r["reps"]] for r in rows]
            axes[2].plot(rates, [statistics.median(v) for v in vals], marker="o", label=label)
    ax_loss.set(xscale="log", xlabel="edges per second", ylabel="stamped / driven", title="edges kept")
    ax_p99.set(xscale="log", yscale="log", xlabel="edges per second", ylabel="p99 latency (µs)",
               title="p99 latency, edge to stamp")
    if per_s:
        axes[2].set(xscale="log", yscale="log", xlabel="edges per second", ylabel="callbacks per second",
                    title="callbacks per second")
    for ax in axes:
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    f.suptitle(title)
    f.tight_layout()
    f.savefig(path, dpi=90)
    plt.close(f)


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


def plot_latency_cdf(fig, names, rate, path, title):
    series = [(label, row_at(fig[impl], rate)["pool"]) for impl, label in names.items()
              if row_at(fig[impl], rate)]
    ecdf_panels([(f"{title} at {rate_text(rate)}, all runs pooled", "log", "latency (µs)",
                  "fraction of edges", series)], path)


def plot_sampling(fig, path):
    s = fig["samplers"]
    panels = [(f"interval {interval} µs", "symlog", "period − interval (µs)", "fraction of periods",
               [(name, s[name]["pool"].get(interval, [])) for name in s])
              for interval in ("1000", "500", "200")]
    ecdf_panels(panels, path, "Sampling: overshoot of each period, all runs pooled")


def plot_provisioning(fig, path):
    pools = fig["pool"]
    panels = [(f'"{text}" over one connection', "log", "round trip (µs)", "fraction of commands",
               [(name, pools[name][text]) for name in pools]) for text in pools["floor"]]
    ecdf_panels(panels, path)


# ---------------------------------------------------------------- document


def write(results, bench_dir):
    bench_dir = pathlib.Path(bench_dir)
    plots = bench_dir / "plots"
    plots.mkdir(exist_ok=True)
    meta = results["meta"]
    doc = ["# Benchmarks on the simulated board", "",
           f"Generated by `make bench` ({'quick run, ' if meta.get('quick') else ''}"
           f"{meta['repeats']} runs per point) on {meta['started']}, {meta['cpus']} CPUs, "
           f"kernel {meta['kernel']}; load average before {fmt_load(meta.get('load_before'))}, "
           f"after {fmt_load(meta.get('load_after'))}; whole run {meta.get('total_s', 0) / 60:.1f} min.",
           "Every cell is the median over the runs with its range [min–max]; ratios are to the "
           "floor, the least the platform allows for the same work. Times come from the same "
           "CLOCK_REALTIME as the simulator's edge stamps.", ""]
    steal = {k: v for k, v in meta.get("steal", {}).items() if v is not None}
    if steal:
        doc += ["CPU time taken by the hypervisor for other guests (steal) during each section: "
                + ", ".join(f"{k} {v:.0%}" for k, v in steal.items())
                + ". Wake-ups of an idle virtual CPU wait for the host, which shows in every "
                "floor as much as in the kit.", ""]
    load = meta.get("load_before")
    if load and meta.get("cpus") and max(load[0], (meta.get("load_after") or load)[0]) > meta["cpus"] / 2:
        doc += ["The machine was busy with other work during this run (load average above half "
                "its CPUs): the tails (p99) and the lossless rates show its scheduling as much "
                "as the code.", ""]
    for name, error in meta.get("failed", {}).items():
        doc += [f"**Section {name} failed and was not measured:** `{error.splitlines()[0]}`", ""]
    goals_at = len(doc)
    goals = []
    if "edges" in results:
        text, lossless, ref, clean = edge_tables(results["edges"], EDGE_NAMES, "floor", False)
        doc += ["## 1. Edge capture: pinbus", "",
                "Edge trains driven by the simulator at rising rates; each watcher stamps the edges "
                "it sees. Latency is stamp minus the simulator's edge time (when edges were lost, "
                "each stamp is paired with the latest edge before it).", "", text, "",
                "![edges](plots/edges.png)", "", "![edge latency](plots/edges_latency.png)", ""]
        goals += edge_goals(results["edges"], lossless, ref)
        plot_ladder(results["edges"], EDGE_NAMES, plots / "edges.png", "Edge capture", False)
        plot_latency_cdf(results["edges"], EDGE_NAMES, ref, plots / "edges_latency.png",
                         "Edge to stamp")
    if "callbacks" in results:
        text, _, ref, _ = edge_tables(results["callbacks"], CALLBACK_NAMES, "benchgil", True)
        doc += ["## 2. Callbacks: pinwatch", "",
                "The same callback (it appends time.time() to a list) called on every edge. "
                "Latency is the callback's entry minus the simulator's edge time.", "", text, "",
                "![callbacks](plots/callbacks.png)", "", "![callback latency](plots/callbacks_latency.png)",
                ""]
        plot_ladder(results["callbacks"], CALLBACK_NAMES, plots / "callbacks.png", "Callbacks", True)
        plot_latency_cdf(results["callbacks"], CALLBACK_NAMES, ref, plots / "callbacks_latency.png",
                         "Edge to callback")
    if "sampling" in results:
        doc += ["## 3. Sampling: railmeter", "",
                "Periods between consecutive sample stamps minus the interval; at interval 0, "
                "samples per second. Floor: a C loop of the same I2C_RDWR reads paced the same way, "
                "with 1 ns timer slack (and, for reference, with the default slack).", "",
                sampling_tables(results["sampling"], results.get("memory")), "",
                "![sampling](plots/sampling.png)", ""]
        goals += sampling_goals(results["sampling"], results.get("memory"))
        plot_sampling(results["sampling"], plots / "sampling.png")
    if "provisioning" in results:
        doc += ["## 4. Provisioning: boardtag", "",
                "Round trips over one TCP connection from the station namespace across the veth "
                "link; floor: a C responder on the same link that answers \"ok\" without touching "
                "the EEPROM. Both services print nothing to a terminal (stdout is /dev/null).", "",
                provisioning_tables(results["provisioning"]), "",
                "![provisioning](plots/provisioning.png)", ""]
        goals += provisioning_goals(results["provisioning"])
        plot_provisioning(results["provisioning"], plots / "provisioning.png")
    doc[goals_at:goals_at] = ["## Goals", "", table(["goal", "measured", "verdict", "dominant cost where missed"], goals), ""]
    (bench_dir / "results.md").write_text("\n".join(doc) + "\n")


def fmt_load(load):
    return "–" if not load else " ".join(f"{v:.2f}" for v in load)
