#!/usr/bin/python3
"""Every conversion once: railmeter's capture beside its timed run at a
few intervals and, on the kernel board, beside the kernel's IIO driver
(ina2xx-adc) in its synchronous and free-running modes, at AVG=1 with
140 us and with 1.1 ms conversion times. For each: samples per second
against the chip's rate, repeats and skipped conversions per 10,000
samples, and CPU per sample. Writes bench/capture.md and
bench/out/capture.json.

    BUILD_DIR=build BUILD_KERNEL_DIR=build-kernel /usr/bin/python3 bench/capture.py [--boards fuse,kernel]

The shunt input is a ramp that rises RAMP_STEP LSB in every conversion
cycle, so each conversion has its own value: a repeat is a sample equal to
the one before, a skip a step of two cycles or more. The FUSE board runs
with its bus timing on (400 kHz: a register read takes about 120 us), its
I2C loop on the sampler's CPU where the machine has one: a board's kernel
runs a transfer on the CPU of the thread that asks for it, so the wire's
time is spent there and no wake-up crosses to another CPU. Steal is the
hypervisor's share of the CPU time during the run: of the sampler's CPU on
the FUSE board, of the whole machine for the kernel board (whose vCPUs go
where the host puts them)."""

import argparse
import json
import os
import time

import common
from common import BENCH, OUT, BoardScript, cpu_stat, module_env, share, steal_ticks

from boardsim import Board
from boardsim.kernel_board import KernelBoard

RAMP_STEP = 4
MAX_CYCLES = 15000  # 60,000 LSB of the 65,535 of full scale
RAMP_TOP = 32000    # samples from here on are left out: full scale is near
QUICK = os.environ.get("BENCH_QUICK") == "1"
SAMPLES = 2000 if QUICK else 10000
# Cycles of 2.2 ms take 22 s for 10,000 samples; half as many are enough.
SAMPLES_SLOW = 1000 if QUICK else 5000
CONFIGS = {140: [100, 200, 500], 1100: [1000, 2200, 3000]}  # conversion us -> timed intervals
SAMPLER_CPU = 3  # where railmeter pins its sampler

WORKER = r"""
import json, os, resource, struct, sys, time, glob
kind, conversion_us, arg, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

def signed(v):
    return v - 0x10000 if v & 0x8000 else v

if kind in ("timed", "capture"):
    import powerrail, railmeter
    h = railmeter.I2CHandle(0x40)
    powerrail.Rail(h, 0.1, calibrate=False).configure(1, conversion_us, conversion_us, 7)
    print("ready", flush=True)
    sys.stdin.readline()  # the host starts the ramp
    before = cpu()
    try:
        if kind == "timed":
            h.start_sampling(arg, count)
        else:
            h.start_capture(count)
    except OSError:
        pass
    deadline = time.monotonic() + 300
    while not h.is_sampling_complete() and time.monotonic() < deadline:
        time.sleep(0.02)
    used = cpu() - before
    samples = [[signed(v), t] for v, t in h.get_data() if v is not None]
    print("RESULT " + json.dumps({"samples": samples, "cpu_s": used}), flush=True)
else:
    top = glob.glob("/sys/bus/i2c/devices/3-0040/iio:device*")[0]
    def put(name, value):
        with open(top + "/" + name, "w") as f:
            f.write(str(value))
    put("in_oversampling_ratio", 1)
    put("in_voltage0_integration_time", "%.6f" % (conversion_us * 1e-6))
    put("in_voltage1_integration_time", "%.6f" % (conversion_us * 1e-6))
    put("in_allow_async_readout", arg)
    for name in ("in_voltage0_en", "in_timestamp_en"):
        put("scan_elements/" + name, 1)
    put("buffer/length", 65536)
    fd = os.open("/dev/" + os.path.basename(top), os.O_RDONLY | os.O_NONBLOCK)
    print("ready", flush=True)
    sys.stdin.readline()
    def kthread_ticks():
        total = 0
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and open("/proc/%s/comm" % pid).read().startswith("ina226"):
                    fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
                    total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total
    before = cpu()
    put("buffer/enable", 1)
    ticks = kthread_ticks()
    data = b""
    deadline = time.monotonic() + 300
    while len(data) < 16 * count and time.monotonic() < deadline:
        time.sleep(0.01)
        try:
            data += os.read(fd, 1 << 20)
        except BlockingIOError:
            pass
    ticks = kthread_ticks() - ticks
    put("buffer/enable", 0)
    used = cpu() - before + ticks / os.sysconf("SC_CLK_TCK")
    os.close(fd)
    scans = [struct.unpack_from("<h6xq", data, i) for i in range(0, 16 * count, 16)]
    print("RESULT " + json.dumps({"samples": [[v, t / 1e9] for v, t in scans], "cpu_s": used}),
          flush=True)
"""


def judge(samples, cycle):
    """rate, chip's rate, repeats and skips per 10,000 samples, over the
    samples after the first and before the ramp reached full scale (a run
    slower than planned gets there, and equal values after it are no
    repeats)."""
    taken = len(samples)
    full = next((i for i, (v, _) in enumerate(samples) if v >= RAMP_TOP), taken)
    # The first conversion may have begun before the ramp did: its average
    # is part of the waveform before.
    samples = samples[1:full]
    values = [v for v, _ in samples]
    steps = [round((b - a) / RAMP_STEP) for a, b in zip(values, values[1:])]
    repeats = sum(1 for d in steps if d <= 0)
    skips = sum(d - 1 for d in steps if d > 1)
    n = len(samples)
    seconds = samples[-1][1] - samples[0][1]
    return {"n": n, "taken": taken, "rate": (n - 1) / seconds, "chip_rate": 1 / cycle,
            "repeats_per_10k": repeats * 10000 / (n - 1), "skips_per_10k": skips * 10000 / (n - 1),
            "repeats": repeats, "skips": skips}


def run_point(board, env, kind, conversion_us, arg, count, steal_cpus):
    cycle = 2 * conversion_us * 1e-6
    # The ramp spans at most MAX_CYCLES cycles within full scale, from its
    # start once the worker is ready.
    if kind == "timed":
        count = min(count, int(MAX_CYCLES * cycle / (max(arg, 1) * 1e-6)))
    worker = BoardScript(board, [common.PY, "-c", WORKER, kind, str(conversion_us), str(arg),
                                 str(count)], env)
    try:
        worker.wait_line("ready", timeout=120)
        board.i2c.set_waveform(0x40, "ramp", -32000, RAMP_STEP / cycle)
        stat = cpu_stat()
        worker.send("go")
        line = worker.wait_line("RESULT ", timeout=400)[0]
        steal = share(steal_ticks(stat, cpu_stat(), steal_cpus))
        worker.finish(60)
    finally:
        worker.kill()
    result = json.loads(line[len("RESULT "):])
    figures = judge(result["samples"], cycle)
    figures["cpu_us_per_sample"] = result["cpu_s"] / figures["n"] * 1e6
    figures["steal"] = steal
    return figures


def points_of(board, iio):
    env = module_env("railmeter")
    rows = []
    for conversion_us, intervals in CONFIGS.items():
        count = SAMPLES if conversion_us == 140 else SAMPLES_SLOW
        runs = [("capture", "railmeter capture", 0)]
        runs += [("timed", f"railmeter timed, every {i} us", i) for i in intervals]
        if iio:
            runs += [("iio", "kernel IIO synchronous", 0), ("iio", "kernel IIO free-running", 1)]
        for kind, label, arg in runs:
            if kind == "iio":
                board.load_driver("ina2xx_adc")
                board.run(["sh", "-c", "echo ina226 0x40 > /sys/bus/i2c/devices/i2c-3/new_device"],
                          timeout=60, check=True)
            try:
                figures = run_point(board, env, kind, conversion_us, arg, count,
                                    None if iio else [SAMPLER_CPU])
            finally:
                if kind == "iio":
                    board.run(["sh", "-c", "echo 0x40 > /sys/bus/i2c/devices/i2c-3/delete_device"],
                              timeout=60, check=True)
                    board.unload_driver("ina2xx_adc")
            figures.update(conversion_us=conversion_us, label=label)
            print(f"[capture] {label} at {conversion_us} us: {figures}", flush=True)
            rows.append(figures)
    return rows


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percent(fraction):
    return "-" if fraction is None else f"{fraction * 100:.1f} %"


def table(title, rows):
    out = [f"### {title}", "",
           "| conversion times | run | samples judged | samples/s | of the chip's | repeats /10k "
           "| skips /10k | CPU us/sample | steal |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| 2 x {r['conversion_us']} us | {r['label']} | {r['n']} of {r['taken']} | "
                   f"{r['rate']:.0f} | "
                   f"{r['rate'] / r['chip_rate']:.3f}x | {r['repeats_per_10k']:.0f} | "
                   f"{r['skips_per_10k']:.0f} | {r['cpu_us_per_sample']:.1f} | "
                   f"{percent(r.get('steal'))} |")
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--boards", default="fuse,kernel")
    args = p.parse_args()
    results = {"load_before": load_average(), "cpus": os.cpu_count()}
    boards = args.boards.split(",")
    if "fuse" in boards:
        pin = {"i2c": SAMPLER_CPU} if SAMPLER_CPU in os.sched_getaffinity(0) else None
        results["fuse_pinned"] = pin is not None
        with Board(eth0=False, pin=pin) as board:
            results["fuse"] = points_of(board, iio=False)
    if "kernel" in boards:
        kdir = os.environ.get("BUILD_KERNEL_DIR", str(BENCH.parent / "build-kernel"))
        with KernelBoard(arch="x86_64", eth0=False, kernel_dir=os.path.join(kdir, "x86_64")) as board:
            results["kernel"] = points_of(board, iio=True)
    results["load_after"] = load_average()
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "capture.json").write_text(json.dumps(results, indent=1))
    lines = ["# Capture of every conversion", "",
             f"Made by bench/capture.py on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
             f"{results['cpus']} CPUs, load average {results['load_before']} before and "
             f"{results['load_after']} after (other work shared the machine). AVG=1, shunt and "
             f"bus converted, so a cycle is twice the conversion time; the shunt input a ramp of "
             f"{RAMP_STEP} LSB per cycle, judged up to where it nears full scale (a run slower than "
             f"planned gets there). CPU per sample: the worker process (sampler thread "
             "included), and for IIO its reader plus the driver's capture thread.", ""]
    if "fuse" in results:
        where = (f", I2C loop on CPU {SAMPLER_CPU} beside the sampler" if results["fuse_pinned"]
                 else "")
        lines += table(f"FUSE board, bus timing on (400 kHz){where}", results["fuse"]) + [""]
    if "kernel" in results:
        lines += table("Kernel board (x86_64, qemu)", results["kernel"]) + [""]
    (BENCH / "capture.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
