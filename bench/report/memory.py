"""railmeter's memory run: get_data's rate and the memory a sample takes."""

from report.cells import at_least, at_most, judge, table, with_range

GOALS = {
    "get_data": at_least(2e6, "get_data ≥ {limit} samples/s", "2 M"),
    "per_sample": at_most(32, "memory per sample while sampling ≤ {limit}", "32 B"),
}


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
    return [judge(GOALS["get_data"], m["get_data_rate"], lambda v: f"{v / 1e6:.2f} M/s", None),
            judge(GOALS["per_sample"], [m["buffer"]], lambda v: f"{v:.1f} B", None)]
