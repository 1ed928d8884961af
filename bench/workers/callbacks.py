"""Callbacks in the board: one implementation calls the same callback on
every edge of a train; the callback stamps its own entry.  Prints a JSON
object: "stamps" (wall-clock seconds) and "cpu" from "ready" to "dump".

    callbacks.py IMPL LINE COUNT DEADLINE_S QUIET_S

IMPL: pinwatch | periphery (a Python thread around periphery's poll) |
ensure (floor: C poll loop, PyGILState_Ensure/Release per edge) |
keepstate (floor: C poll loop keeping one thread state, prebuilt texts).
"""

import os
import sys
import threading
import time

from proto import (Protocol, open_periphery, prepare_input_line, usage, usage_since, value_path,
                   wait_open)

stamps = []


def callback(value):
    stamps.append(time.time())


def run_pinwatch(proto, line, count, deadline, quiet):
    import pinwatch
    gpio = pinwatch.GPIO(line, "both", callback)
    gpio.wait_interrupt()
    if not wait_open(value_path(line)):
        raise SystemExit("pinwatch watcher did not open the value file")
    before = usage()
    proto.ready()
    proto.wait_dump(deadline)
    return usage_since(before), gpio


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
    before = usage()
    thread.start()
    proto.ready()
    proto.wait_dump(deadline)
    cpu = usage_since(before)
    thread.join(deadline)
    return cpu, gpio


def floor_runner(keep_state):
    def run(proto, line, count, deadline, quiet):
        import benchgil
        prepare_input_line(line)
        before = usage()
        benchgil.watch(value_path(line), callback, count, int(deadline * 1000), int(quiet * 1000),
                       keep_state)
        proto.ready()
        proto.wait_dump(deadline)
        cpu = usage_since(before)
        benchgil.join()
        return cpu, None
    return run


def main():
    impl, line, count, deadline, quiet = sys.argv[1:6]
    run = {"pinwatch": run_pinwatch, "periphery": run_periphery,
           "ensure": floor_runner(False), "keepstate": floor_runner(True)}[impl]
    proto = Protocol()
    cpu, _keep = run(proto, line, int(count), float(deadline), float(quiet))
    proto.result({"stamps": list(stamps), "cpu": cpu})
    os._exit(0)  # a kit watcher may still block in its wait: do not wait for it


if __name__ == "__main__":
    main()
