"""Thousands of pinwatch objects made and destroyed while their watchers run
and edges flow, plain and under AddressSanitizer: a watcher that touched a
freed object, released a callback twice or was left waiting after its object
went would show up here."""

import time

import pytest

from support.gpio import oplog, value_file, wait_blocked, wait_unexported

LINES = list(range(60, 76))
OBJECTS = 2000
# A machine shared with other work may not reach OBJECTS within the time the
# run is given; it must still have churned through this many.
MIN_OBJECTS = 1000
RUN_SECONDS = 300

# Helpers of the scripts: the watcher threads, what they are blocked in, and
# the value files they hold open.
THREADS = """
        def watcher_tids():
            return {int(t) for t in os.listdir("/proc/self/task")} - {os.getpid()}
        def in_poll(tid):
            try:
                with open(f"/proc/self/task/{tid}/syscall") as f:
                    return f.read().startswith("7 ")
            except OSError:
                return False  # ended meanwhile
        def value_fds():
            found = {}
            for fd in os.listdir("/proc/self/fd"):
                try:
                    path = os.readlink(f"/proc/self/fd/{fd}")
                except OSError:
                    continue
                if path.endswith("/value"):
                    found[int(fd)] = path
            return found
"""

# Batches of one object per line: each with one or two watchers, a callback
# or none, some initialised twice, some destroyed before their watcher has
# even opened the line. The objects of a batch live a few milliseconds while
# edges call back, are destroyed once all their watchers wait in poll, and the
# next batch starts once every watcher has ended. A watcher still there a few
# seconds after its object went is recorded with its line, whether that was
# still exported and whether its object had a second watcher: there must be
# none.
STRESS = THREADS + f"""
        import gc, pinwatch
        LINES = {LINES}
        calls = [0]
        def count(value):
            calls[0] += 1
        def other(value):
            calls[0] += 1
        made = 0
        leftovers = []      # {{"made", "file", "live", "two_watchers"}}
        left_tids = set()   # their threads
        left_fds = {{}}     # and their descriptors
        go()
        deadline = time.monotonic() + {RUN_SECONDS}
        while made < {OBJECTS} and time.monotonic() < deadline:
            batch = []
            two_watchers = set()
            for n in LINES:
                obj = pinwatch.GPIO(str(n), "both", count if made % 4 else None)
                if made % 7 == 0:
                    obj.init(str(n), "both", other)
                obj.wait_interrupt()
                # Dropped at once: one watcher only, which may end before
                # or after it got to its wait; a second one could be left
                # waiting on the line the first has unexported.
                keep = made % 5 != 0
                if keep and made % 3 == 0:
                    obj.wait_interrupt()
                    two_watchers.add(n)
                if keep:
                    batch.append(obj)
                made += 1
                del obj
            time.sleep(0.005)
            until = time.monotonic() + 30
            while not all(in_poll(t) for t in watcher_tids()) and time.monotonic() < until:
                time.sleep(0.001)
            batch.clear()
            until = time.monotonic() + 120  # ends at once; a busy machine's sysfs trips take seconds
            while watcher_tids() - left_tids and time.monotonic() < until:
                time.sleep(0.001)
            new_tids = watcher_tids() - left_tids
            if new_tids:
                new_fds = {{fd: path for fd, path in value_fds().items() if fd not in left_fds}}
                for fd, path in new_fds.items():
                    n = int(path.split("/gpio")[-1].split("/")[0])
                    leftovers.append({{"made": made, "file": path, "fds": len(new_fds),
                                      "tids": len(new_tids),
                                      "live": os.path.exists(os.path.dirname(path)),
                                      "two_watchers": n in two_watchers}})
                left_tids |= new_tids
                left_fds.update(new_fds)
        gc.collect()
        emit({{"made": made, "calls": calls[0], "leftovers": leftovers,
              "threads": len(watcher_tids()),
              "left": [n for n in LINES if os.path.exists(f"/sys/class/gpio/gpio{{n}}")]}})
"""


@pytest.mark.timeout(600)
@pytest.mark.long
@pytest.mark.parametrize("asan", [False, True], ids=["plain", "asan"])
def test_objects_come_and_go_while_watchers_run(gpio_board, scenario, asan):
    board = gpio_board
    s = scenario(board, STRESS, asan=asan)
    for n in LINES:
        board.gpio.edge_train(n, 10_000_000, 2000)
    s.send()
    results = s.wait_results(1, timeout=400)
    out = s.finish(timeout=60)
    result = results[0]
    assert result["made"] >= MIN_OBJECTS, out.stdout[-2000:]
    assert result["calls"] > 0
    # Every watcher ended when its object went and unexported its line: none
    # left waiting, not even one whose sibling unexported the line first.
    assert result["leftovers"] == []
    assert result["threads"] == 0
    assert result["left"] == []
    # The edges flowed throughout.
    for n in LINES:
        status = board.gpio.train_status(n)
        assert (status["done"], status["error"]) == (False, "")


TAKING_TURNS = 70


def test_no_watcher_left_when_its_sibling_unexports_first(gpio_board, scenario):
    """The way a watcher used to be left waiting for good, step by step: two
    watchers of one object take turns with an edge, and the object goes in
    between. The first waits again on the line; the second, in its callback,
    will end and unexport the line, and a wait on a removed export is never
    woken by the kernel. The object's destruction wakes the first at once,
    so both end, and later exports of the line are free."""
    board = gpio_board
    line = TAKING_TURNS
    t0 = time.time()
    s = scenario(board, THREADS + f"""
        import pinwatch, threading
        first = []
        held = threading.Event()
        release = threading.Event()
        def turn(value):
            # The first watcher to call back returns at once; the second is
            # held until the object has gone.
            if not first:
                first.append(threading.get_native_id())
            elif threading.get_native_id() != first[0]:
                held.set()
                release.wait(20)
        g = pinwatch.GPIO("{line}", "both", turn)
        g.wait_interrupt()
        g.wait_interrupt()
        go()
        emit(held.wait(20))
        del g
        release.set()
        until = time.monotonic() + 20
        while watcher_tids() and time.monotonic() < until:
            time.sleep(0.01)
        emit([len(watcher_tids()), sorted(value_fds().values())])
    """)
    wait_blocked(board, line, after=t0, watchers=2, scenario=s)
    edge = time.time()
    board.gpio.set_level(line, 1)
    # The first watcher has read the edge and waits again; the second is in
    # the callback.
    wait_blocked(board, line, after=edge, watchers=1, scenario=s)
    s.send()
    assert s.wait_results(2) == [True, [0, []]]
    wait_unexported(board, line, scenario=s)
    # No read after the edge: the first watcher was woken by the destruction.
    reads = oplog(board, edge, value_file(line), "read")
    assert len(reads) == 2, reads
    s.finish()
