#!/usr/bin/env python3
"""Captures an INA226 rail into CSV, with a summary and an optional plot

    railcapture capture --shunt-ohms 0.1 --seconds 5 --bus -o rail.csv [--png rail.png]
    railcapture plot rail.csv --png rail.png

"capture" runs on the board: it takes every conversion of the chip once
(railmeter's capture; --timed INTERVAL_US for a timed run instead) for a
number of samples or seconds, writes time, shunt voltage, bus voltage,
current and power in SI units as CSV, and prints the summary: current
mean, min, max and 99th percentile, mean power, energy, the samples, and
the repeats and gaps against the chip's conversion cycle. --averages,
--bus-conversion-us, --shunt-conversion-us and --mode set the chip first.
"plot" draws a CSV written by capture, on any machine with matplotlib.
"""

import argparse
import csv
import json
import math
import sys
import time

import powerrail

PROGRESS_EVERY_S = 1.0
COLUMNS = ("time", "shunt", "bus", "current", "power")


def fail(text, status=2):
    print(f"railcapture: {text}", file=sys.stderr)
    raise SystemExit(status)


# ------------------------------------------------------------------ summary


def percentile(values, share):
    """The nearest-rank percentile of values (not empty)."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def cycle_steps(stamps, cycle, every_conversion):
    """(repeats, gaps) against the chip's conversion cycle, judged by the
    time stamps: samples taken within one cycle, and cycles without a
    sample. A capture stores each conversion once (repeats is None): its
    stamps lag their conversions by how late the sampler came, and each
    stamp, taken back to at most a cycle before the next, bounds its
    conversion's end, which keeps one late sample from counting as a gap
    and a chip's clock running a little off from upsetting the count. A
    timed run's stamps go into the cycles of one phase, the one that centres
    them best."""
    if cycle <= 0:
        return None, None
    if every_conversion:
        bound = list(stamps)
        for i in range(len(bound) - 2, -1, -1):
            bound[i] = min(bound[i], bound[i + 1] - cycle)
        steps = [round((b - a) / cycle) for a, b in zip(bound, bound[1:])]
        return None, sum(d - 1 for d in steps if d > 1)
    angles = [2 * math.pi * ((t - stamps[0]) % cycle) / cycle for t in stamps]
    phase = math.atan2(sum(map(math.sin, angles)), sum(map(math.cos, angles)))
    offset = stamps[0] + phase / (2 * math.pi) * cycle - cycle / 2
    bins = [math.floor((t - offset) / cycle) for t in stamps]
    steps = [b - a for a, b in zip(bins, bins[1:])]
    return sum(1 for d in steps if d <= 0), sum(d - 1 for d in steps if d > 1)


def summarize(readings, cycle, every_conversion):
    """The figures of a run, as a dict (None where there is no value)."""
    stamps = [r.time for r in readings]
    currents = [r.current for r in readings if r.current is not None]
    powered = [r for r in readings if r.power is not None]
    energy = None
    if len(powered) > 1:
        energy = sum((a.power + b.power) / 2 * (b.time - a.time)
                     for a, b in zip(powered, powered[1:]))
    duration = stamps[-1] - stamps[0] if len(stamps) > 1 else 0.0
    repeats, gaps = cycle_steps(stamps, cycle, every_conversion)
    return {
        "samples": len(readings),
        "failed": len(readings) - len(currents),
        "seconds": duration,
        "rate": (len(stamps) - 1) / duration if duration > 0 else None,
        "chip_rate": 1 / cycle if cycle > 0 else None,
        "repeats": repeats,
        "gaps": gaps,
        "mean": sum(currents) / len(currents) if currents else None,
        "min": min(currents) if currents else None,
        "max": max(currents) if currents else None,
        "p99": percentile(currents, 0.99) if currents else None,
        "mean_power": sum(r.power for r in powered) / len(powered) if powered else None,
        "energy": energy,
    }


def si(value, unit):
    """value with the SI prefix that keeps it between 1 and 1000."""
    if value is None:
        return "-"
    for scale, prefix in ((1.0, ""), (1e-3, "m"), (1e-6, "u")):
        if abs(value) >= scale:
            return f"{value / scale:.4g} {prefix}{unit}"
    return f"{value / 1e-9:.4g} n{unit}"


def summary_lines(s):
    rate = f"{s['rate']:.1f}/s" if s["rate"] else "-"
    chip = f", the chip's rate {s['chip_rate']:.1f}/s" if s["chip_rate"] else ""
    lines = [f"samples {s['samples']} ({s['failed']} failed) over {s['seconds']:.3f} s: {rate}{chip}"]
    if s["repeats"] is not None:
        lines.append(f"repeats {s['repeats']}, gaps {s['gaps']} (against the chip's cycle)")
    elif s["gaps"] is not None:
        lines.append(f"gaps {s['gaps']} (conversions missed, by the time stamps)")
    lines.append(f"current mean {si(s['mean'], 'A')}, min {si(s['min'], 'A')}, "
                 f"max {si(s['max'], 'A')}, p99 {si(s['p99'], 'A')}")
    lines.append(f"power mean {si(s['mean_power'], 'W')}, energy {si(s['energy'], 'J')}")
    return lines


# ------------------------------------------------------------------ CSV


def describe(info):
    st = info["settings"]
    return (f"INA226 {info['address']}, shunt {info['shunt_ohms']:g} ohm, AVG {st[0]}, "
            f"bus {st[1]} us, shunt {st[2]} us, mode {st[3]}, {info['how']}")


def csv_row(reading):
    """A reading's CSV fields: the time to the digit that reads back the
    same, the values to nine significant digits, empty where missing."""
    return [repr(reading.time)] + ["" if v is None else f"{v:.9g}" for v in reading[1:]]


def reading_of(row):
    return powerrail.Reading(float(row[0]), *(float(v) if v else None for v in row[1:]))


def write_csv(path, info, readings):
    """The readings, after one comment line with the capture's settings as
    JSON, so that plot can title and judge it. Returns the readings as the
    CSV holds them, which a summary of them shares with plot's."""
    rows = [csv_row(r) for r in readings]
    out = sys.stdout if path == "-" else open(path, "w", newline="")
    try:
        out.write("# railcapture " + json.dumps(info) + "\n")
        w = csv.writer(out)
        w.writerow(COLUMNS)
        w.writerows(rows)
    finally:
        if out is not sys.stdout:
            out.close()
    return [reading_of(row) for row in rows]


def read_csv(path):
    with open(path, newline="") as f:
        first = f.readline()
        if not first.startswith("# railcapture "):
            fail(f"{path} was not written by railcapture capture")
        info = json.loads(first[len("# railcapture "):])
        rows = csv.reader(f)
        if next(rows, None) != list(COLUMNS):
            fail(f"{path}: the columns are not {','.join(COLUMNS)}")
        readings = [reading_of(row) for row in rows]
    if not readings:
        fail(f"{path} holds no samples")
    return info, readings


# ------------------------------------------------------------------ plot


def plot(path, info, readings, summary):
    try:
        import matplotlib
    except ImportError:
        fail("matplotlib is not installed here: the CSV is all there is; "
             "plot it elsewhere with: railcapture plot FILE.csv --png FILE.png", 3)
    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    t0 = readings[0].time
    series = [("current", "current (mA)", 1e3)]
    if any(r.bus is not None for r in readings):
        series += [("bus", "bus voltage (V)", 1.0), ("power", "power (mW)", 1e3)]
    fig, axes = plt.subplots(len(series), 1, sharex=True, figsize=(9, 2.2 + 1.8 * len(series)),
                             squeeze=False)
    for ax, (field, label, scale) in zip(axes[:, 0], series):
        # A failed read is a gap in the line, not a zero.
        ys = [math.nan if getattr(r, field) is None else getattr(r, field) * scale
              for r in readings]
        ax.plot([r.time - t0 for r in readings], ys, linewidth=0.8)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time (s)")
    s = summary
    fig.suptitle(f"{describe(info)}\n{s['samples']} samples, current mean {si(s['mean'], 'A')}, "
                 f"p99 {si(s['p99'], 'A')}, power mean {si(s['mean_power'], 'W')}, "
                 f"energy {si(s['energy'], 'J')}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# ------------------------------------------------------------------ capture


def wait_for(handle, count, expected_s, progress):
    """Polls the run to its end within twice its expected length and half
    a minute, printing progress on long runs."""
    began = time.monotonic()
    deadline = began + 2 * expected_s + 30
    shown = began
    while not handle.is_sampling_complete():
        now = time.monotonic()
        if now > deadline:
            fail(f"the run did not end within {deadline - began:.0f} s", 1)
        if progress and now - shown >= PROGRESS_EVERY_S:
            shown = now
            print(f"railcapture: {len(handle.get_data())} of {count} samples", file=sys.stderr,
                  flush=True)
        time.sleep(min(0.05, max(expected_s / 20, 0.002)))


def capture(args):
    import railmeter

    handle = railmeter.I2CHandle(args.address)
    rail = powerrail.Rail(handle, args.shunt_ohms, args.max_current, calibrate=False)
    if any(v is not None for v in (args.averages, args.bus_conversion_us,
                                   args.shunt_conversion_us, args.mode)):
        mode = args.mode
        if mode is not None and mode.isdigit():
            mode = int(mode)
        # Refused before the chip is touched, as configure refuses the rest.
        code = powerrail.MODES.get(mode) if isinstance(mode, str) else mode
        if code is not None and code < 5:
            fail(f"mode {args.mode}: a capture needs a continuous mode (5 to 7)")
        try:
            rail.configure(args.averages, args.bus_conversion_us, args.shunt_conversion_us, mode)
        except ValueError as e:
            fail(str(e))
    settings = rail.settings()
    cycle = powerrail.cycle_seconds(settings)
    if settings.mode < 5:
        fail(f"the chip is in mode {settings.mode}: a capture needs a continuous mode (5 to 7)")
    if args.timed is not None:
        step = max(args.timed, 1) * 1e-6
        how = f"timed run every {args.timed} us"
        bus = False
    else:
        step = cycle
        how = "capture of every conversion"
        bus = args.bus
    count = args.samples if args.samples is not None else max(1, math.ceil(args.seconds / step))

    try:
        if args.timed is not None:
            handle.start_sampling(args.timed, count)
        else:
            handle.start_capture(count, bus_voltage=bus)
    except OSError as e:  # fewer than four CPUs: the run goes on unpinned
        print(f"railcapture: note: the sampler is not pinned to CPU 3 ({e})", file=sys.stderr)
    expected = count * step
    wait_for(handle, count, expected, progress=not args.quiet and expected > 2 * PROGRESS_EVERY_S)
    readings = rail.readings(handle.get_data(), handle.get_bus_data())
    if not readings:
        fail("no samples", 1)

    info = {"address": f"{args.address:#04x}", "shunt_ohms": args.shunt_ohms,
            "settings": list(settings), "cycle_s": cycle, "how": how,
            "every_conversion": args.timed is None,
            "failed_reads": handle.failed_reads()}
    readings = write_csv(args.output, info, readings)
    summary = summarize(readings, cycle, args.timed is None)
    report = sys.stderr if args.output == "-" else sys.stdout
    print(describe(info), file=report)
    for line in summary_lines(summary):
        print(line, file=report)
    if args.png:
        plot(args.png, info, readings, summary)
        print(f"plot: {args.png}", file=report)
    return 0


def plot_csv(args):
    info, readings = read_csv(args.csv)
    summary = summarize(readings, info["cycle_s"], info["every_conversion"])
    print(describe(info))
    for line in summary_lines(summary):
        print(line)
    plot(args.png, info, readings, summary)
    print(f"plot: {args.png}")
    return 0


def positive_float(text):
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not above 0")
    return value


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not 1 or more")
    return value


def parser():
    p = argparse.ArgumentParser(prog="railcapture", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)

    c = sub.add_parser("capture", help="capture a rail on the board into CSV")
    c.add_argument("--address", type=lambda s: int(s, 0), default=0x40,
                   help="the INA226's I2C address on /dev/i2c-3 (0x40)")
    c.add_argument("--shunt-ohms", type=positive_float, required=True, help="shunt resistance")
    c.add_argument("--max-current", type=positive_float,
                   help="largest expected current in A (sets the calibration's resolution)")
    size = c.add_mutually_exclusive_group(required=True)
    size.add_argument("--samples", type=positive_int, help="samples to take")
    size.add_argument("--seconds", type=positive_float, help="how long to capture")
    c.add_argument("--timed", type=int, metavar="INTERVAL_US",
                   help="a timed run of the shunt register every INTERVAL_US instead of a "
                        "capture of every conversion")
    c.add_argument("--bus", action="store_true", help="read the bus voltage too (capture only)")
    c.add_argument("--averages", type=int, help="set averaging: 1, 4, 16, ... 1024")
    c.add_argument("--bus-conversion-us", type=int, help="set the bus conversion time: 140 ... 8244")
    c.add_argument("--shunt-conversion-us", type=int,
                   help="set the shunt conversion time: 140 ... 8244")
    c.add_argument("--mode", help="set the mode: 5, 6, 7 or shunt_continuous, bus_continuous, "
                                  "shunt_bus_continuous")
    c.add_argument("-o", "--output", default="-", help="CSV file (default: standard output)")
    c.add_argument("--png", help="also plot into this PNG file (needs matplotlib)")
    c.add_argument("--quiet", action="store_true", help="no progress lines")
    c.set_defaults(run=capture)

    pl = sub.add_parser("plot", help="plot a CSV that capture wrote")
    pl.add_argument("csv")
    pl.add_argument("--png", required=True, help="PNG file to write")
    pl.set_defaults(run=plot_csv)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if getattr(args, "bus", False) and args.timed is not None:
        fail("--bus goes with a capture, not with --timed")
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
