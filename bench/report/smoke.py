"""Figure 3, timer-paced trains: the edges each watcher lost beside those
the source itself merged (a smoke test, without goals)."""

from report.callbacks import CALLBACK_NAMES
from report.cells import rate_text, table
from report.edges import EDGE_NAMES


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


def section(rows):
    """The figure's part of results.md; it has no goals."""
    return ["## 3. Timer-paced trains (smoke test)", "",
            "Edges paced by the simulator's timer, whoever watches. Beside each run's loss is "
            "the number of edges the source itself merged: toggles that came while no reader "
            "had read the value since the edge before, which no watcher can tell apart. A loss "
            "beyond that count is the watcher's.", "", smoke_table(rows), ""], []
