#!/usr/bin/env python3
"""Samples the current through an INA226's shunt resistor with railmeter and
plots it against time into a PNG file.

    python3 examples/railmeter_plot.py --shunt-ohms 0.1 --count 2000 --interval-us 500 current.png

powerrail turns the raw shunt-voltage samples into amperes: the voltage
across the shunt over its resistance.
"""

import argparse
import sys
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402

import powerrail  # noqa: E402
import railmeter  # noqa: E402


def sample(handle, interval_us, count):
    """[(raw value, time)] of one sampling run."""
    try:
        handle.start_sampling(interval_us, count)
    except OSError as e:  # a machine without CPU 3: the run goes on unpinned
        print(f"note: sampler not pinned to CPU 3 ({e})", file=sys.stderr)
    deadline = time.monotonic() + count * max(interval_us, 1) / 1e6 * 2 + 30
    while not handle.is_sampling_complete():
        if time.monotonic() > deadline:
            raise SystemExit("the sampling run did not end in time")
        time.sleep(0.05)
    return handle.get_data()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", help="PNG file to write")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x40, help="I2C address (0x40)")
    parser.add_argument("--shunt-ohms", type=float, default=0.1, help="shunt resistance (0.1)")
    parser.add_argument("--interval-us", type=int, default=1000, help="sampling interval (1000)")
    parser.add_argument("--count", type=int, default=1000, help="samples to take (1000)")
    args = parser.parse_args()

    handle = railmeter.I2CHandle(args.address)
    rail = powerrail.Rail(handle, args.shunt_ohms, calibrate=False)
    taken = rail.amperes(sample(handle, args.interval_us, args.count))
    # A read that failed has no value (None); its sample is left out.
    data = [(amperes, t) for amperes, t in taken if amperes is not None]
    if len(data) < len(taken):
        print(f"note: {len(taken) - len(data)} of {len(taken)} reads failed", file=sys.stderr)
    if not data:
        raise SystemExit("no samples")
    t0 = data[0][1]
    times = [t - t0 for _, t in data]
    currents = [amperes * 1000.0 for amperes, _ in data]

    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(times, currents, linewidth=0.8)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("current (mA)")
    ax.set_title(f"INA226 at {args.address:#04x}: {len(data)} samples every {args.interval_us} us")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    print(f"{len(data)} samples over {times[-1]:.3f} s, "
          f"{min(currents):.2f} to {max(currents):.2f} mA: {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
