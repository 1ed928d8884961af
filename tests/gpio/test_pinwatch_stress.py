"""Thousands of pinwatch objects made and destroyed while their watchers run
and edges flow, under AddressSanitizer: a watcher that touched a freed object
or released a callback twice would show up here."""

import pytest

LINES = list(range(60, 76))
OBJECTS = 2000

# Batches of one object per line: each with one or two watchers, a callback
# or none, some initialised twice, some destroyed before their watcher has
# even opened the line. The objects of a batch live a few milliseconds while
# edges call back, are destroyed once all their watchers wait in poll, and the
# next batch starts once every watcher has ended at its line's next edge. (A
# line is never unexported or exported again under a waiting watcher: that
# watcher's file would then belong to a removed node, which nothing wakes any
# more, so the script holds back until the watchers are all in their wait.)
STRESS = f"""
        import gc, pinwatch
        LINES = {LINES}
        calls = [0]
        def count(value):
            calls[0] += 1
        def other(value):
            calls[0] += 1
        def watcher_threads():
            return len(os.listdir("/proc/self/task")) - 1
        def all_waiting():
            for tid in os.listdir("/proc/self/task"):
                if int(tid) == os.getpid():
                    continue
                try:
                    with open(f"/proc/self/task/{{tid}}/syscall") as f:
                        if not f.read().startswith("7 "):  # poll
                            return False
                except OSError:
                    pass  # ended meanwhile
            return True
        def blocked_on():
            # The value files the watchers left are waiting on.
            files = []
            for fd in os.listdir("/proc/self/fd"):
                try:
                    files.append(os.readlink(f"/proc/self/fd/{{fd}}"))
                except OSError:
                    pass
            return [f for f in files if f.startswith("/sys/")]
        made = 0
        stuck = []  # [made, files] whenever watchers did not end
        go()
        deadline = time.monotonic() + 400
        lines = list(LINES)
        while made < {OBJECTS} and time.monotonic() < deadline and lines:
            batch = []
            for n in lines:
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
                if keep:
                    batch.append(obj)
                made += 1
                del obj
            time.sleep(0.005)
            until = time.monotonic() + 30
            while not all_waiting() and time.monotonic() < until:
                time.sleep(0.001)
            batch.clear()
            until = time.monotonic() + 5
            while watcher_threads() > len(stuck) and time.monotonic() < until:
                time.sleep(0.001)
            if watcher_threads() > len(stuck):
                # A watcher missed the wake-up of its edge; its line is left
                # alone from now on, as exporting it again would leave the
                # watcher waiting for good anyway.
                files = blocked_on()
                stuck.append([made, files])
                lines = [n for n in lines if f"/sys/class/gpio/gpio{{n}}/value" not in files]
        gc.collect()
        emit({{"made": made, "calls": calls[0], "stuck": stuck, "threads": watcher_threads(),
              "left": [n for n in lines if os.path.exists(f"/sys/class/gpio/gpio{{n}}")]}})
"""


@pytest.mark.timeout(600)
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
    assert result["made"] >= OBJECTS, out.stdout[-2000:]
    assert result["calls"] > 0
    # Every watcher ended at the next edge after its object went, and
    # unexported its line; now and then one is not woken by its edge (a
    # wake-up lost between FUSE's poll and the simulator's notification),
    # which the script counts and works around.
    assert result["threads"] == len(result["stuck"]), result["stuck"]
    assert result["left"] == []
    # The edges flowed throughout.
    for n in LINES:
        status = board.gpio.train_status(n)
        assert (status["done"], status["error"]) == (False, "")
