"""Scenario scripts for the railmeter tests and the bus-log readers that check them.

Each scenario is a small Python script run by /usr/bin/python3 inside a
simulated board, with the module of the build under test on its path; it
reports what it saw as one JSON line, which the test then checks against the
simulator's transaction log and waveform.
"""

import glob
import json
import os
import subprocess
from dataclasses import dataclass

import paths
from module_env import module_env

PYTHON = "/usr/bin/python3"
RESULT_TAG = "RESULT "

# Helpers every scenario script starts with. emit() hands the test its
# findings; wait_complete() polls the run's end with a deadline; start()
# starts a run that may go unpinned.
PRELUDE = '''\
import json, os, sys, time
import railmeter

def emit(obj):
    print("RESULT " + json.dumps(obj), flush=True)

def wait_complete(handle, timeout):
    deadline = time.monotonic() + timeout
    while not handle.is_sampling_complete():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True

def start(handle, interval_us, count):
    # On a machine without CPU 3 the pinning fails with OSError after the
    # run has started; these scenarios look at the run itself.
    try:
        handle.start_sampling(interval_us, count)
    except OSError:
        pass

def task_count():
    return len(os.listdir("/proc/self/task"))

def fd_count():
    return len(os.listdir("/proc/self/fd"))

'''

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


@dataclass
class Outcome:
    result: object  # the scenario's emitted JSON, None if it emitted none
    stdout: str
    stderr: str
    returncode: int


def module_dir(asan):
    return os.path.join(paths.BUILD_SAN_DIR if asan else paths.BUILD_DIR, "railmeter")


def module_built(asan):
    return bool(glob.glob(os.path.join(module_dir(asan), "railmeter*.so")))


def scenario_env(asan):
    return module_env([module_dir(asan)], asan)


def transfers(board, addr=None):
    """The bus log as [(time, [(addr, flags, len, data bytes)...])], oldest first."""
    entries = []
    for entry in board.i2c.log():
        msgs = [(int(m["addr"]) if not isinstance(m["addr"], str) else int(m["addr"], 0),
                 int(m["flags"]), int(m["len"]), bytes.fromhex(m["data"]))
                for m in entry["msgs"]]
        if addr is None or any(m[0] == addr for m in msgs):
            entries.append((float(entry["t"]), msgs))
    return entries


def register_reads(board, addr, reg):
    """(time, value) of every complete read of one register in the bus log."""
    found = []
    for t, msgs in transfers(board, addr):
        if (len(msgs) == 2 and msgs[0][1] == 0 and msgs[0][3] == bytes([reg])
                and msgs[1][1] == 1 and len(msgs[1][3]) == 2):
            found.append((t, int.from_bytes(msgs[1][3], "big")))
    return found


def parse_cpu_list(text):
    """The CPUs of a kernel CPU list such as "0-3,8"."""
    cpus = set()
    for part in text.strip().split(","):
        if part:
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def schedulable_cpus():
    """The CPUs a thread of this process may be pinned to: the online ones
    within its cpuset (a taskset mask does not restrict a new pinning, the
    cpuset does)."""
    cpus = parse_cpu_list(open("/sys/devices/system/cpu/online").read())
    for line in open("/proc/self/cgroup").read().splitlines():
        _, controllers, path = line.split(":", 2)
        candidates = []
        if controllers == "":
            candidates.append(f"/sys/fs/cgroup{path}/cpuset.cpus.effective")
        if "cpuset" in controllers.split(","):
            candidates.append(f"/sys/fs/cgroup/cpuset{path}/cpuset.effective_cpus")
        for name in candidates:
            try:
                cpus &= parse_cpu_list(open(name).read())
            except (OSError, ValueError):
                pass
    return cpus


def pinning_possible():
    """Whether this machine lets a thread be pinned to CPU 3."""
    return 3 in schedulable_cpus()


def run_scenario(board, script, *, asan=False, timeout=60, check=True):
    """Runs the scenario script inside the board. With check, it must exit 0
    and emit a result; under asan no sanitizer report may appear."""
    proc = board.run([PYTHON, str(script)], env=scenario_env(asan),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     stdin=subprocess.DEVNULL, text=True, timeout=timeout)
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith(RESULT_TAG):
            result = json.loads(line[len(RESULT_TAG):])
    if asan:
        for mark in SANITIZER_MARKS:
            assert mark not in proc.stderr, proc.stderr
    if check:
        assert proc.returncode == 0, proc.stderr
        assert result is not None, proc.stdout + proc.stderr
    return Outcome(result, proc.stdout, proc.stderr, proc.returncode)
