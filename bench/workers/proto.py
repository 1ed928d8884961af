"""In-board side of the bench protocol: "ready" and the results go to the
original standard output; the kit's own C-level messages are sent to
/dev/null so that they cannot mix with it (and cost what a quiet terminal
would).  "dump" arrives on standard input."""

import json
import os
import resource
import select
import sys
import time


class Protocol:
    def __init__(self):
        self._out = os.fdopen(os.dup(1), "w", buffering=1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def ready(self):
        self._out.write("ready\n")

    def done(self):
        self._out.write("done\n")

    def result(self, obj):
        self._out.write(json.dumps(obj) + "\n")
        self._out.flush()

    def wait_dump(self, timeout):
        """Block (without the GIL) until the host asks for the results."""
        ready, _, _ = select.select([sys.stdin], [], [], timeout)
        if ready:
            sys.stdin.readline()


def usage():
    """This process's CPU time (µs) and context switches so far."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return (ru.ru_utime * 1e6, ru.ru_stime * 1e6, ru.ru_nvcsw, ru.ru_nivcsw)


def usage_since(before):
    """The "cpu" record of the window since BEFORE (a usage() reading):
    user and system µs, voluntary and involuntary context switches."""
    after = usage()
    return dict(zip(("utime_us", "stime_us", "nvcsw", "nivcsw"),
                    (round(b - a, 1) for a, b in zip(before, after))))


def wait_open(path, timeout=5.0):
    """Wait until this process holds PATH open (a watcher thread has
    started), then give it a moment to do its first read and block."""
    want = os.stat(path)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for fd in os.listdir("/proc/self/fd"):
            try:
                st = os.stat(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
                time.sleep(0.03)
                return True
        time.sleep(0.005)
    return False


def sysfs_write(path, text):
    with open(path, "w") as f:
        f.write(text)


def prepare_input_line(line):
    """Export LINE afresh as an input with both edges armed."""
    try:
        sysfs_write("/sys/class/gpio/unexport", line)
    except OSError:
        pass
    sysfs_write("/sys/class/gpio/export", line)
    sysfs_write(f"/sys/class/gpio/gpio{line}/direction", "in")
    sysfs_write(f"/sys/class/gpio/gpio{line}/edge", "both")


def open_periphery(line):
    """periphery's sysfs GPIO on LINE, exported afresh, edge "both", with the
    event of the fresh open read away."""
    from periphery import GPIO
    try:
        sysfs_write("/sys/class/gpio/unexport", line)
    except OSError:
        pass
    gpio = GPIO(int(line), "in")
    gpio.edge = "both"
    gpio.read()
    return gpio


def value_path(line):
    return f"/sys/class/gpio/gpio{line}/value"


def vm_rss_bytes():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1]) * 1024
    return 0
