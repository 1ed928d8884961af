"""The cells of the benchmark tables: number formats, a point's runs and
its interleaved pairs, the hypervisor's steal, verdicts and goals.

Every cell is the median over the runs of a point with its range
[min–max]; a ratio or difference is taken within each interleaved pair
(run k of one implementation against run k of the other) and shown as the
median over the pairs with their range.  A goal whose point ran with more
than 5 % of the rig's CPU time stolen by the hypervisor is not judged."""

import collections
import statistics

from common import spread

STEAL_LIMIT = 0.05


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


class Goal(collections.namedtuple("Goal", "template limit shown op")):
    """A goal as data: its label, with {limit} where the threshold goes
    (shown as `shown`), and the threshold a median is judged by: "min" (at
    least), "max" (at most) or "within" (its size at most)."""

    def label(self, **words):
        return self.template.format(limit=self.shown, **words)

    def test(self, m):
        if self.op == "min":
            return m >= self.limit
        if self.op == "max":
            return m <= self.limit
        return abs(m) <= self.limit


def at_least(limit, template, shown=None):
    return Goal(template, limit, f"{limit:g}" if shown is None else shown, "min")


def at_most(limit, template, shown=None):
    return Goal(template, limit, f"{limit:g}" if shown is None else shown, "max")


def within(limit, template, shown=None):
    return Goal(template, limit, f"{limit:g}" if shown is None else shown, "within")


def judge(g, values, fmt, steal, extra="", **words):
    """One row of the goals table for Goal g."""
    return goal(g.label(**words), values, fmt, g.test, steal, extra)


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


def rate_cpu_goals(mine, base, s, rate, cpu):
    """The two goals of a pair of implementations: MINE's rate against
    BASE's (Goal rate), its CPU per operation against BASE's (Goal cpu); S
    is the point's steal."""
    return [judge(rate, pair_ratios(col(mine, "rate"), col(base, "rate")), times, s),
            judge(cpu, pair_ratios(col(mine, "cpu", "cpu_us"), col(base, "cpu", "cpu_us")),
                  times, s)]
