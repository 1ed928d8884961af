"""Figure 5, provisioning: boardtag's service against responders that
answer "ok", bare and writing the same field."""

from report.cells import (at_most, calls_text, col, cpu_text, impls_of, judge, num, pair_ratios,
                          rate_text, sim_cpu_text, steal_of, table, times, us, usv, with_range)
from report.plots import ecdf_panels

GOALS = {
    "cpu": at_most(1.2, 'boardtag CPU per command ≤ {limit} × responder writing the same field '
                        '("{text}")'),
    # The trace is one line per command; the epsilon takes the counting's
    # rounding.
    "writes": at_most(1.0 + 1e-9, "boardtag: at most {limit} trace write per command", "one"),
}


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
        goals.append(judge(GOALS["cpu"],
                           pair_ratios(col(b, "service", "cpu_us"), col(w, "service", "cpu_us")),
                           times, steal_of(point), text=text))
    writes = [point["boardtag"].get("calls", {}).get("worker", {}).get("writes_fd1")
              for point in fig["points"].values()]
    goals.append(judge(GOALS["writes"],
                       [max(w for w in writes if w is not None)] if any(w is not None for w in writes)
                       else [], lambda v: f"{v:.2f} per command", None))
    return goals


def plot_provisioning(fig, path):
    panels = [(f'"{text}" over one connection', "log", "round trip (µs)", "fraction of commands",
               [(name, v["pool"]) for name, v in impls_of(point).items()])
              for text, point in fig["points"].items()]
    ecdf_panels(panels, path)


def section(fig, plots):
    """The figure's part of results.md, its goals; draws its plot."""
    doc = ["## 5. Provisioning: boardtag", "",
           "Round trips over one TCP connection from the station namespace across the veth "
           "link. \"responder\" answers \"ok\" and touches nothing; \"responder + write\" also "
           "writes the same field at the same offset as the command does; \"(tmpfs)\" runs "
           "the service against a plain file on tmpfs at the EEPROM's path instead of the "
           "simulator's FUSE device. The service's CPU is read from /proc (schedstat) over the "
           "timed commands; its messages go to /dev/null.", "",
           provisioning_table(fig["points"]), "",
           "The identity field written alone from C in the board: " + write_alone(fig["eeprom_write"])
           + ".", "", "![provisioning](plots/provisioning.png)", ""]
    plot_provisioning(fig, plots / "provisioning.png")
    return doc, provisioning_goals(fig)
