"""The plots every figure draws with: ECDF panels and one dot per run."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from report.cells import col  # noqa: E402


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
