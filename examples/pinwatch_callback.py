#!/usr/bin/env python3
"""Prints the level of a GPIO line on each of its edges, from a pinwatch
callback, until COUNT edges have come.

    python3 examples/pinwatch_callback.py 18 --count 3
"""

import argparse
import sys
import threading
import time

import pinwatch


def say(text):
    """Writes one line of output in one write: the module's watcher thread
    prints on the same stdout, and print() under python3 -u writes the text
    and its line feed separately, so a watcher's line could land between."""
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("line", help="GPIO number in the kernel's global numbering")
    parser.add_argument("--count", type=int, default=10, help="edges to report (10)")
    parser.add_argument("--edge", default="both", choices=["rising", "falling", "both"])
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait (60)")
    args = parser.parse_args()

    seen = []
    done = threading.Event()

    def on_edge(value):
        # Called in the watcher's thread with the level text: "1\n" or "0\n".
        seen.append(value)
        say(f"line {args.line}: level {value.strip()} at {time.time():.6f}")
        if len(seen) >= args.count:
            done.set()

    gpio = pinwatch.GPIO(args.line, args.edge, on_edge)
    try:
        gpio.wait_interrupt()
        say(f"watching line {args.line}")
        if not done.wait(args.timeout):
            print(f"only {len(seen)} of {args.count} edges within {args.timeout:g} s",
                  file=sys.stderr)
            return 1
    except KeyboardInterrupt:
        # pinwatch leaves ^C to Python: the wait ends with KeyboardInterrupt.
        print(f"interrupted after {len(seen)} of {args.count} edges", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
