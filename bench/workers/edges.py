"""Edge capture in the board: stamp the edges of one train with one of the
implementations and print a JSON object: "stamps" (wall-clock seconds) and
"cpu", the process's CPU time and context switches from "ready" to the
end of the train (see proto.usage_since).

    edges.py IMPL LINE COUNT DEADLINE_S QUIET_S

IMPL: pinbus | pywatch | periphery.  The peers are written the way a user
would write them; pinbus is used in the calling order its interface expects.
A loop that ends by itself (COUNT edges, or QUIET_S without one) still
waits for the host's "dump" before it prints.
"""

import os
import select
import sys
import time

from proto import (Protocol, open_periphery, prepare_input_line, usage, usage_since, value_path,
                   wait_open)


def run_pywatch(proto, line, count, deadline, quiet):
    prepare_input_line(line)
    f = open(value_path(line), "rb", buffering=0)
    f.read()
    stamps = []
    before = usage()
    proto.ready()
    while len(stamps) < count:
        _, _, hit = select.select([], [], [f], quiet if stamps else deadline)
        if not hit:
            break
        f.seek(0)
        f.read()
        stamps.append(time.time())
    cpu = usage_since(before)
    proto.wait_dump(deadline)
    return stamps, cpu


def run_periphery(proto, line, count, deadline, quiet):
    gpio = open_periphery(line)
    stamps = []
    before = usage()
    proto.ready()
    while len(stamps) < count:
        if not gpio.poll(quiet if stamps else deadline):
            break
        gpio.read()
        stamps.append(time.time())
    cpu = usage_since(before)
    gpio.close()
    proto.wait_dump(deadline)
    return stamps, cpu


def run_pinbus(proto, line, count, deadline, quiet):
    import pinbus
    pinbus.set_callback(lambda data: None)
    pinbus.init_pinwatch(line, "both")
    pinbus.wait_interrupt(line, str(count))
    if not wait_open(value_path(line)):
        raise SystemExit("pinbus watcher did not open the value file")
    pinbus.set_collect_flag()
    before = usage()
    proto.ready()
    proto.wait_dump(deadline)
    cpu = usage_since(before)
    return pinbus.get_timestamps() or [], cpu


def main():
    impl, line, count, deadline, quiet = sys.argv[1:6]
    run = {"pywatch": run_pywatch, "periphery": run_periphery, "pinbus": run_pinbus}[impl]
    proto = Protocol()
    stamps, cpu = run(proto, line, int(count), float(deadline), float(quiet))
    proto.result({"stamps": stamps, "cpu": cpu})
    os._exit(0)  # a kit watcher may still block in its wait: do not wait for it


if __name__ == "__main__":
    main()
