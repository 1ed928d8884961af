"""Callbacks in the board: one implementation calls the same callback on
every edge of a train; the callback stamps its own entry.  Prints the
stamps (JSON list of wall-clock seconds).

    callbacks.py IMPL LINE COUNT DEADLINE_S QUIET_S

IMPL: pinwatch | periphery (a Python thread around periphery's poll) |
benchgil (the floor: C poll loop plus one PyGILState round trip).
"""

import os
import sys
import threading
import time

from proto import Protocol, open_periphery, prepare_input_line, value_path, wait_open

stamps = []


def callback(value):
    stamps.append(time.time())


def run_pinwatch(proto, line, count, deadline, quiet):
    import pinwatch
    gpio = pinwatch.GPIO(line, "both", callback)
    gpio.wait_interrupt()
    if not wait_open(value_path(line)):
        raise SystemExit("pinwatch watcher did not open the value file")
    proto.ready()
    proto.wait_dump(deadline)
    return list(stamps), gpio


def run_periphery(proto, line, count, deadline, quiet):
    gpio = open_periphery(line)

    def watch():
        calls = 0
        while calls < count:
            if not gpio.poll(quiet if calls else deadline):
                break
            callback(gpio.read())
            calls += 1

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    proto.ready()
    proto.wait_dump(deadline)
    thread.join(deadline)
    return list(stamps), gpio


def run_benchgil(proto, line, count, deadline, quiet):
    import benchgil
    prepare_input_line(line)
    benchgil.watch(value_path(line), callback, count, int(deadline * 1000), int(quiet * 1000))
    proto.ready()
    proto.wait_dump(deadline)
    benchgil.join()
    return list(stamps), None


def main():
    impl, line, count, deadline, quiet = sys.argv[1:6]
    run = {"pinwatch": run_pinwatch, "periphery": run_periphery, "benchgil": run_benchgil}[impl]
    proto = Protocol()
    result, _keep = run(proto, line, int(count), float(deadline), float(quiet))
    proto.result(result)
    os._exit(0)  # a kit watcher may still block in select: do not wait for it


if __name__ == "__main__":
    main()
