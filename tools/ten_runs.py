#!/usr/bin/python3
"""Runs `make test` several times in a row on a fresh clone of a branch, some
runs with every CPU kept busy and some on two CPUs only, and records each
run's wall time and its counts of passed, failed and skipped tests.

    /usr/bin/python3 tools/ten_runs.py [--runs 10] [--loaded 5] [--two-cpus 2]
        [--branch main] [--workdir /tmp] [--record FILE] [--keep]
        [--first N] [--add] [--prebuild]

The clone is made once (`git clone --branch BRANCH` of this repository) and
every run uses it; the first run also builds. Of the runs, the first
`--loaded` have `stress-ng --cpu N` running on all N CPUs for the whole run,
the last `--two-cpus` run under `taskset -c 0,1` (`--two-cpus-on`) with two pytest workers, as
on a two-core machine, and the rest run on an idle machine (apart from
whatever else the machine does). Each run's output goes to RUN-NN.log in the
work directory.

The record (default reliability/runs.md of this repository's build tree,
$BUILD_DIR or build/, beside the figures directory that the report step
clears) gets one row per run and a summary row, in the figures' table form;
a new series replaces the rows of the previous one. `make
reliability-report` folds them into tests/RELIABILITY.md. A run is green
only when its tests all passed and none was skipped (make test fails a test
that lacks something; a skip there means the suite itself skips on its own
terms). The exit status is 0 only when every run was green.

Two series can share the machine and one record, each in a clone of its
own: for example the 2-CPU runs on CPUs 0 and 1 (`--runs 2 --loaded 0
--two-cpus 2 --first 9 --add --prebuild`) beside the others confined to the
remaining CPUs (`taskset -c 2-N ... --runs 8 --two-cpus 0 --add`). `--first`
numbers the runs from N, `--add` keeps the record's other runs, and the
summary row counts every run in the record. `--prebuild` builds the clone on
every CPU before the first run, so that a 2-CPU run times the suite and not
two kernel builds on two CPUs.
"""

import argparse
import datetime
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The reliability report's table: rows of `name` | value | measured by |
# when; this tool's rows are named test_runs.*.
DEFAULT_RECORD = os.path.join(os.path.abspath(os.environ.get("BUILD_DIR")
                                              or os.path.join(REPO, "build")),
                              "reliability", "runs.md")
ROW = re.compile(r"^\| `([^`]+)` \| (.*?) \| (.*?) \| (.*?) \|$")
PREFIX = "test_runs."
MEASURED_BY = "ten_runs.py"
# A run of the whole suite takes about five minutes on an idle machine; one
# that has not ended after this long hangs, and the series goes on without it.
RUN_TIMEOUT = 3 * 3600

# What make test builds before it runs the suite.
PREBUILD = ["build", "build-arm", "build-asan", "build-tsan", "build-fuzz", "bundle", "kernels"]

SUMMARY = re.compile(r"^=+ (.*\bin [0-9.]+s.*) =+$")
COUNT = re.compile(r"(\d+) (passed|failed|errors?|skipped|xfailed|xpassed|warnings?)")


def pytest_counts(log_text):
    """{"passed": n, "failed": n, ...} from pytest's last summary line."""
    counts = {}
    for line in log_text.splitlines():
        m = SUMMARY.match(line.strip())
        if m:
            counts = {}
            for n, word in COUNT.findall(m.group(1)):
                word = {"error": "errors", "warning": "warnings"}.get(word, word)
                counts[word] = int(n)
    return counts


def kinds(runs, loaded, two_cpus):
    """The kind of each run: "loaded" first, then "idle", "two-cpus" last."""
    if loaded + two_cpus > runs:
        raise SystemExit(f"--loaded {loaded} and --two-cpus {two_cpus} are more than --runs {runs}")
    return ["loaded"] * loaded + ["idle"] * (runs - loaded - two_cpus) + ["two-cpus"] * two_cpus


def start_load(cpus):
    """stress-ng on every CPU, in its own process group."""
    if not shutil.which("stress-ng"):
        raise SystemExit("stress-ng is not installed (tools/install-deps.sh installs it)")
    return subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--timeout", str(RUN_TIMEOUT)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)


def one_run(clone, kind, log_path, two_cpus_on="0,1"):
    """Runs make test once; returns (status, seconds, counts)."""
    argv = ["make", "test"]
    if kind == "two-cpus":
        # As on a two-core machine, where pytest-xdist starts two workers.
        argv = ["taskset", "-c", two_cpus_on, *argv, "JOBS=2"]
    load = start_load(len(os.sched_getaffinity(0))) if kind == "loaded" else None
    t0 = time.monotonic()
    try:
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(argv, cwd=clone, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = proc.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                stop(proc)
                status = "timeout"
    finally:
        if load:
            stop(load)
    seconds = time.monotonic() - t0
    with open(log_path, errors="replace") as f:
        counts = pytest_counts(f.read())
    return status, seconds, counts


def describe(kind, status, seconds, counts, two_cpus_on="0,1"):
    minutes, secs = divmod(round(seconds), 60)
    parts = [f"{counts.get(k, 0)} {k}" for k in ("passed", "failed", "errors", "skipped")]
    where = {"loaded": f"stress-ng on all {len(os.sched_getaffinity(0))} CPUs", "idle": "no added load",
             "two-cpus": f"taskset -c {two_cpus_on}, 2 workers"}[kind]
    verdict = "green" if green(status, counts) else f"RED (status {status})"
    return f"{verdict}: {', '.join(parts)}; {minutes}m{secs:02d}s; {where}"


def green(status, counts):
    """Every test ran and passed: a skipped test proved nothing."""
    return status == 0 and counts.get("passed", 0) > 0 and not counts.get("failed") \
        and not counts.get("errors") and not counts.get("skipped")


WALL = re.compile(r"; (\d+)m(\d\d)s;")


def write_record(path, rows, add=False, summary_of=None):
    """Replaces every test_runs row of the record with rows [(name, value)];
    with add, keeps the record's other runs. The summary row (summary_of:
    "BRANCH COMMIT") counts every run row of the result."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Two series side by side write the record in turn.
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _rewrite_record(path, rows, add, summary_of)


def _rewrite_record(path, rows, add, summary_of):
    kept, runs = [], {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                m = ROW.match(line.rstrip("\n"))
                if not m:
                    continue
                if not m.group(1).startswith(PREFIX):
                    kept.append(line.rstrip("\n"))
                elif add and m.group(1) != PREFIX + "summary":
                    runs[m.group(1)] = line.rstrip("\n")
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    for name, value in rows:
        runs[PREFIX + name] = f"| `{PREFIX}{name}` | {value} | {MEASURED_BY} | {when} |"
    if summary_of:
        values = [ROW.match(line).group(2) for line in runs.values()]
        walls = [int(m.group(1)) * 60 + int(m.group(2)) for m in map(WALL.search, values) if m]
        summary = f"{sum(v.startswith('green') for v in values)} of {len(values)} green ({summary_of})"
        if walls:
            summary += f"; wall {min(walls) / 60:.1f} to {max(walls) / 60:.1f} min"
        runs[PREFIX + "summary"] = f"| `{PREFIX}summary` | {summary} | {MEASURED_BY} | {when} |"
    with open(path + ".new", "w") as f:
        f.write("| Figure | Value | Measured by | When (UTC) |\n")
        f.write("|--------|-------|-------------|------------|\n")
        for line in kept + [runs[name] for name in sorted(runs)]:
            f.write(line + "\n")
    os.replace(path + ".new", path)
    return runs.get(PREFIX + "summary", "")


def default_signals():
    """Started in the background by a shell without job control, this
    process and everything it starts would ignore SIGINT and SIGQUIT; the
    suite runs as from a terminal, with both at their defaults (tests that
    interrupt a program, or let a shell die by SIGINT, rely on that)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)  # SIG_DFL across exec
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def main(argv=None):
    default_signals()
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--loaded", type=int, default=5)
    ap.add_argument("--two-cpus", type=int, default=2)
    ap.add_argument("--branch", default="main")
    ap.add_argument("--workdir", default=None, help="where the clone goes (default: a new /tmp dir)")
    ap.add_argument("--record", default=DEFAULT_RECORD)
    ap.add_argument("--keep", action="store_true", help="keep the clone and its builds")
    ap.add_argument("--first", type=int, default=1, help="number of the first run (1)")
    ap.add_argument("--add", action="store_true", help="keep the record's other runs")
    ap.add_argument("--two-cpus-on", default="0,1", help="the two CPUs of a 2-CPU run (0,1)")
    ap.add_argument("--prebuild", action="store_true",
                    help="build the clone on every CPU before the first run")
    args = ap.parse_args(argv)
    plan = kinds(args.runs, args.loaded, args.two_cpus)
    pair = {int(c) for c in args.two_cpus_on.split(",")}
    if len(pair) != 2:
        raise SystemExit(f"--two-cpus-on takes two CPUs: {args.two_cpus_on!r}")
    if "two-cpus" in plan and not pair <= set(range(os.cpu_count())):
        raise SystemExit(f"--two-cpus needs CPUs {args.two_cpus_on}")

    work = args.workdir or tempfile.mkdtemp(prefix="boardkit-runs-")
    clone = os.path.join(work, "clone")
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", "--branch", args.branch, REPO, clone],
                   check=True, timeout=600)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=clone, check=True,
                            capture_output=True, text=True).stdout.strip()
    print(f"{len(plan)} runs of make test on {args.branch} {commit} in {clone}", flush=True)

    if args.prebuild:
        t0 = time.monotonic()
        with open(os.path.join(work, "PREBUILD.log"), "wb") as log:
            subprocess.run(["make", *PREBUILD], cwd=clone, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT, check=True, timeout=RUN_TIMEOUT)
        print(f"prebuilt in {time.monotonic() - t0:.0f} s", flush=True)

    rows = []
    all_green = 0
    summary = ""
    for i, kind in enumerate(plan, args.first):
        log_path = os.path.join(work, f"RUN-{i:02d}.log")
        status, seconds, counts = one_run(clone, kind, log_path, args.two_cpus_on)
        text = describe(kind, status, seconds, counts, args.two_cpus_on)
        print(f"run {i:2d} ({kind}): {text}  [{log_path}]", flush=True)
        rows.append((f"run{i:02d}", text))
        all_green += green(status, counts)
        # Written after every run, so an interrupted series keeps its runs.
        summary = write_record(args.record, rows, add=args.add,
                               summary_of=f"{args.branch} {commit}")
    print(f"{args.record}: {summary}", flush=True)
    if not args.keep:
        shutil.rmtree(clone, ignore_errors=True)
    return 0 if all_green == len(plan) else 1


if __name__ == "__main__":
    sys.exit(main())
