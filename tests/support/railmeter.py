"""The railmeter scenarios' preludes and the bus-log readers that check them.

Each scenario is a small Python script run by /usr/bin/python3 inside a
simulated board (support.scripts), with the module of the build under test on
its path; it reports what it saw as one JSON line, which the test then checks
against the simulator's transaction log and waveform.
"""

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

def tasks_left(base, timeout=2.0):
    # Threads beyond base once the joined ones are gone. pthread_join returns
    # when the kernel clears the thread's tid, which comes before the thread
    # is reaped and leaves /proc/self/task; a thread that was not joined
    # stays, and the count with it.
    deadline = time.monotonic() + timeout
    while (left := task_count() - base) > 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    return left

def fd_count():
    return len(os.listdir("/proc/self/fd"))

'''

# Bytes the process has allocated: the sanitizer's count under ASan, glibc's
# malloc statistics otherwise.
ALLOCATED = '''
import ctypes
libc = ctypes.CDLL(None)
if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
    libc.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
    def allocated():
        return libc.__sanitizer_get_current_allocated_bytes()
else:
    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
            "fsmblks", "uordblks", "fordblks", "keepcost")]
    libc.mallinfo2.restype = Mallinfo2
    def allocated():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
'''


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


def pinning_possible(board=None):
    """Whether the board (the simulated one: this machine) lets a thread be
    pinned to CPU 3."""
    if getattr(board, "cpus", None) is not None:
        return board.cpus > 3
    return 3 in schedulable_cpus()


def assert_intervals(stamps, interval_us):
    """The gaps between a run's stamps keep to its interval: none shorter
    (a cycle that slept starts the next one at least one interval later; one
    that did not sleep took the interval or longer itself; truncation to
    whole microseconds and double stamps lose under 2 us), the median within
    half an interval of it, and nine in ten within three intervals. A loaded
    machine delays some wake-ups by milliseconds but not the typical one; a
    sampler that slept twice the interval would put the median at two."""
    interval = interval_us * 1e-6
    gaps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
    assert gaps[0] >= interval - 2e-6, gaps[:5]
    median = gaps[len(gaps) // 2]
    assert median < 1.5 * interval, f"median gap {median * 1e3:.3f} ms at {interval_us} us"
    tail = gaps[len(gaps) * 9 // 10]
    assert tail < 3 * interval, f"90th percentile gap {tail * 1e3:.3f} ms at {interval_us} us"
