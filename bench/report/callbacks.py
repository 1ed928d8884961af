"""Figure 2, callbacks: pinwatch against a C loop calling the same callback
through one kept thread state, in a closed loop."""

from report.cells import at_least, at_most, rate_cpu_goals, steal_of
from report.edges import edge_table
from report.plots import plot_latency, plot_runs

CALLBACK_NAMES = {"keepstate": "C loop, one thread state (floor)",
                  "ensure": "C loop, PyGILState per edge", "pinwatch": "pinwatch",
                  "periphery": "periphery poll thread"}

GOALS = {
    "rate": at_least(0.9, "pinwatch rate ≥ {limit} × thread-state floor"),
    "cpu": at_most(1.2, "pinwatch CPU per edge ≤ {limit} × thread-state floor"),
}


def callback_goals(fig):
    return rate_cpu_goals(fig["pinwatch"]["runs"], fig["keepstate"]["runs"], steal_of(fig),
                          GOALS["rate"], GOALS["cpu"])


def section(fig, plots):
    """The figure's part of results.md, its goals; draws its plots."""
    doc = ["## 2. Callbacks: pinwatch, closed loop", "",
           "The same callback (it appends time.time() to a list) called on every edge. "
           "Floors: the C poll loop calling it through one thread state kept for the thread's "
           "life (prebuilt \"0\\n\"/\"1\\n\" arguments), and the same loop with a "
           "PyGILState_Ensure/Release round trip per edge. Latency is the callback's entry "
           "minus the edge time.", "",
           edge_table(fig, CALLBACK_NAMES, "keepstate", queue=False), "",
           "![callbacks](plots/callbacks.png)", "",
           "![callback latency](plots/callbacks_latency.png)", ""]
    plot_runs(fig, CALLBACK_NAMES, plots / "callbacks.png", "Callbacks, closed loop: every run")
    plot_latency(fig, CALLBACK_NAMES, plots / "callbacks_latency.png", "Edge to callback")
    return doc, callback_goals(fig)
