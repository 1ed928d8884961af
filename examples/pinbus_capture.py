#!/usr/bin/env python3
"""Captures the time stamps of COUNT edges on a GPIO line with pinbus and
prints them with the interval before each.

    python3 examples/pinbus_capture.py 17 5

Importing pinbus replaces Ctrl-C handling: an interrupt ends the script with
exit status 1.
"""

import argparse
import sys
import time

import pinbus


def collect(count, timeout):
    """The run's stamps, fetched while it goes on. get_timestamps clears
    what it hands out, so slots fetched before come back as 0.0."""
    stamps = {}
    deadline = time.monotonic() + timeout
    while len(stamps) < count and time.monotonic() < deadline:
        got = pinbus.get_timestamps() or []
        stamps.update((slot, t) for slot, t in enumerate(got) if t)
        time.sleep(0.02)
    return [stamps[slot] for slot in sorted(stamps)]


def say(text):
    """Writes one line of output in one write: the module's watcher thread
    prints on the same stdout, and print() under python3 -u writes the text
    and its line feed separately, so a watcher's line could land between."""
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("line", help="GPIO number in the kernel's global numbering")
    parser.add_argument("count", type=int, help="edges to capture (1 to 1000)")
    parser.add_argument("--edge", default="both", choices=["rising", "falling", "both"])
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait (60)")
    args = parser.parse_args()

    # The callback runs in the watcher's thread at the run's first edge,
    # with the level read then: b"1\n" or b"0\n".
    pinbus.set_callback(lambda level: say(f"first edge, level {level.decode().strip()}"))
    pinbus.init_pinwatch(args.line, args.edge)
    pinbus.wait_interrupt(args.line, str(args.count))
    pinbus.set_collect_flag()
    say(f"capturing {args.count} edges on line {args.line}")

    stamps = collect(args.count, args.timeout)
    pinbus.stop_isr_thread()  # the watcher ends at once and unexports the line
    for n, t in enumerate(stamps):
        gap = f" (+{t - stamps[n - 1]:.6f} s)" if n else ""
        say(f"edge {n + 1} at {t:.6f}{gap}")
    if len(stamps) < args.count:
        print(f"only {len(stamps)} of {args.count} edges within {args.timeout:g} s", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
