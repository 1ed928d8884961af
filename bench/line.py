#!/usr/bin/python3
"""The production line: one station programming a line of simulated boards
whose eMMC update takes 2 s, with --jobs 1, 5, 10 and 25, on SQLite and on
PostgreSQL. Each batch's wall time is set against the ideal (boards / jobs
x the per-board time of --jobs 1 on the same database), and the station's
own CPU (user + system, all its threads) per board against that of
--jobs 1. Writes bench/line.md and the raw numbers to
bench/out/line.json; `bench/run.py --only line` runs it as a section.

    BUILD_DIR=build /usr/bin/python3 bench/line.py [--boards N] [--flash S]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import common

BOARDS = 50
FLASH_SECONDS = 2.0
JOBS = (1, 5, 10, 25)
BLOCK = "02:00:00:00:00:00/24"
BOARDTAG = common.BUILD / "boardtag" / "boardtag"
STATION = common.REPO / "station"
RUN_TIMEOUT = 900           # seconds for one batch, --jobs 1 on a loaded machine

GOAL_WALL_JOBS = 10
GOAL_WALL = 1.15            # x the ideal
GOAL_CPU_JOBS = 25
GOAL_CPU = 1.1              # x the CPU per board of --jobs 1

# Runs the station's main in this process and leaves its own getrusage
# (every thread's) in a file: the station as installed, measured from
# inside, so that nothing else in the namespace counts.
MEASURED = """\
import json, resource, sys, time
sys.path.insert(0, sys.argv[2])
from boardtag_station import main
start = time.monotonic()
status = main(sys.argv[3:])
wall = time.monotonic() - start
r = resource.getrusage(resource.RUSAGE_SELF)
with open(sys.argv[1], "w") as f:
    json.dump({"status": status, "wall": wall, "user": r.ru_utime,
               "system": r.ru_stime}, f)
sys.exit(status)
"""


def log(msg):
    print(f"[bench line {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr,
          flush=True)


class Databases:
    """A fresh records database for every batch: SQLite files in a
    temporary directory, PostgreSQL databases of a throwaway cluster."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.count = 0
        self.cluster = None

    def new(self, kind):
        self.count += 1
        if kind == "sqlite":
            return os.path.join(self.workdir, f"records{self.count}.db")
        if self.cluster is None:
            from support import postgres
            reason = postgres.why_not()
            if reason:
                raise RuntimeError(reason)
            self.cluster = postgres.Cluster()
        return self.cluster.url(self.cluster.new_database())

    def close(self):
        if self.cluster is not None:
            self.cluster.close()


def start_line(boards, flash_seconds):
    from boardsim import Line
    line = Line(boards, build_dir=str(common.BUILD), i2c=False)
    services = []
    for board in line.boards:
        script = os.path.join(board.root_dir, "update-rk3568-emmc.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nsleep {flash_seconds:g}\nexit 0\n")
        os.chmod(script, 0o755)
        services.append(board.popen([str(BOARDTAG), "eth"],
                                    stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL))
    return line, services


def one_batch(line, workdir, db, jobs, tag):
    rows = os.path.join(workdir, f"{tag}.csv")
    with open(rows, "w") as f:
        f.write("host,sn,flash\n")
        for i, ip in enumerate(line.board_ips):
            f.write(f"{ip},{tag}-{i:03d},yes\n")
    out = os.path.join(workdir, f"{tag}.json")
    argv = ["/usr/bin/python3", "-c", MEASURED, out, str(STATION),
            "--db", db, "--station", "bench", "--jobs", str(jobs),
            "--mac-block", BLOCK, "--connect-wait", "60", "batch", rows,
            "--log", os.path.join(workdir, f"{tag}-log.csv")]
    proc = line.station_popen(argv, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True,
                              cwd=str(common.REPO))
    _, err = proc.communicate(timeout=RUN_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"batch {tag} exited {proc.returncode}: "
                           f"{err[-2000:]}")
    with open(out) as f:
        got = json.load(f)
    got["cpu"] = got["user"] + got["system"]
    return got


def measure(boards=BOARDS, flash_seconds=FLASH_SECONDS, jobs_list=JOBS,
            kinds=("sqlite", "postgresql")):
    workdir = tempfile.mkdtemp(prefix="bench-line-")
    dbs = Databases(workdir)
    results = {"boards": boards, "flash_seconds": flash_seconds,
               "load_before": os.getloadavg(), "cpus": os.cpu_count(),
               "points": {}}
    line, services = start_line(boards, flash_seconds)
    try:
        for kind in kinds:
            for jobs in jobs_list:
                tag = f"{kind[:2].upper()}{jobs:02d}"
                log(f"{kind}, --jobs {jobs}: {boards} boards")
                got = one_batch(line, workdir, dbs.new(kind), jobs, tag)
                got["load"] = os.getloadavg()
                results["points"].setdefault(kind, {})[str(jobs)] = got
                log(f"  {got['wall']:.2f} s, station CPU "
                    f"{1000 * got['cpu'] / boards:.1f} ms per board")
    finally:
        for service in services:
            service.kill()
        line.close()
        dbs.close()
    results["load_after"] = os.getloadavg()
    return results


def figure(board=None, floors=None):
    """bench/run.py's section: the board it made is not used; the line has
    boards of its own."""
    return measure()


def rows_of(results):
    """(kind, jobs, wall, ideal, wall/ideal, cpu per board, cpu ratio)."""
    boards = results["boards"]
    out = []
    for kind, points in results["points"].items():
        one = points.get("1")
        for jobs, got in sorted(points.items(), key=lambda p: int(p[0])):
            n = int(jobs)
            ideal = one["wall"] / n if one else None
            cpu = got["cpu"] / boards
            out.append((kind, n, got["wall"], ideal,
                        got["wall"] / ideal if ideal else None, cpu,
                        cpu / (one["cpu"] / boards) if one else None,
                        got.get("load")))
    return out


def goals(results):
    """[(goal, measured, met)] for the two goals of the line."""
    found = []
    for kind in results["points"]:
        rows = {r[1]: r for r in rows_of(results) if r[0] == kind}
        wall = rows.get(GOAL_WALL_JOBS)
        if wall and wall[4] is not None:
            found.append((f"{kind}: --jobs {GOAL_WALL_JOBS} wall time ≤ "
                          f"{GOAL_WALL} × ideal", f"{wall[4]:.3f} ×",
                          wall[4] <= GOAL_WALL))
        cpu = rows.get(GOAL_CPU_JOBS)
        if cpu and cpu[6] is not None:
            found.append((f"{kind}: station CPU per board at --jobs "
                          f"{GOAL_CPU_JOBS} ≤ {GOAL_CPU} × --jobs 1",
                          f"{cpu[6]:.3f} ×", cpu[6] <= GOAL_CPU))
    return found


def text(results):
    if not results or not results.get("points"):
        return ""
    out = ["## The production line: boardtag-station --jobs", "",
           f"One station, {results['boards']} simulated boards on one line, "
           f"each board's eMMC update a {results['flash_seconds']:g} s "
           "script; every board gets its serial number, two MAC addresses "
           "from a block and the flash. One batch per point, a fresh records "
           "database each. Ideal: boards / jobs × the per-board time of "
           "--jobs 1 on the same database. Station CPU: user + system of "
           "the station process (all its threads) per board. "
           f"{results['cpus']} CPUs, load "
           f"{' / '.join(f'{x:.1f}' for x in results['load_before'])} "
           "before, "
           f"{' / '.join(f'{x:.1f}' for x in results['load_after'])} after "
           "(1/5/15 min).", "",
           "| database | --jobs | wall | ideal | wall / ideal | station CPU "
           "per board | CPU / --jobs 1 | load after (1 min) |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for kind, n, wall, ideal, ratio, cpu, cpu_ratio, load in rows_of(results):
        out.append(f"| {kind} | {n} | {wall:.2f} s | "
                   + (f"{ideal:.2f} s" if ideal else "–") + " | "
                   + (f"{ratio:.3f}" if ratio else "–") + " | "
                   + f"{1000 * cpu:.1f} ms | "
                   + (f"{cpu_ratio:.3f}" if cpu_ratio else "–") + " | "
                   + (f"{load[0]:.1f}" if load else "–") + " |")
    out += ["", "| goal | measured | met |", "|---|---:|---|"]
    for goal, measured, met in goals(results):
        out.append(f"| {goal} | {measured} | {'yes' if met else 'NO'} |")
    return "\n".join(out) + "\n"


def write(results, bench_dir=common.BENCH):
    """bench/line.md from the results; returns its text."""
    doc = text(results)
    if doc:
        (bench_dir / "line.md").write_text(doc)
    return doc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--boards", type=int, default=BOARDS)
    parser.add_argument("--flash", type=float, default=FLASH_SECONDS)
    parser.add_argument("--jobs", default=",".join(map(str, JOBS)))
    parser.add_argument("--db", default="sqlite,postgresql")
    args = parser.parse_args()
    if not os.access(BOARDTAG, os.X_OK):
        sys.exit(f"bench line: boardtag not built: {BOARDTAG} (make build)")
    results = measure(args.boards, args.flash,
                      [int(j) for j in args.jobs.split(",")],
                      args.db.split(","))
    common.OUT.mkdir(parents=True, exist_ok=True)
    (common.OUT / "line.json").write_text(json.dumps(results))
    print(write(results))


if __name__ == "__main__":
    main()
