#!/usr/bin/python3
"""The kit at work on the simulated board: `make demo`."""

import os
import pathlib
import sys
import textwrap
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
from boardsim import Board
from boardsim.modules import PYTHON as PY, module_env as _module_env
from boardsim.scripts import BoardScript

BUILD = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
BOARDTAG = BUILD / "boardtag" / "boardtag"


def heading(text):
    print(f"\n=== {text} ===", flush=True)


def show(proc):
    for stream in (proc.stdout, proc.stderr):
        if stream:
            sys.stdout.write(textwrap.indent(stream, "    "))
    sys.stdout.flush()


def module_env(*subdirs):
    # Unbuffered, the modules' own messages show in the order they happen.
    return dict(_module_env("plain", subdirs), PYTHONUNBUFFERED="1")


def run_script(board, source, *subdirs, timeout=60):
    proc = board.run([PY, "-c", textwrap.dedent(source)], env=module_env(*subdirs),
                     capture_output=True, text=True, timeout=timeout)
    show(proc)
    return proc


def demo_board(board):
    heading("the simulated board")
    show(board.run(["sh", "-c", "ls /sys/class/gpio | head -8; "
                    "ls -l /dev/i2c-3 /sys/class/i2c-dev/i2c-5/device/5-0050/eeprom; "
                    "i2ctransfer -y 3 w1@0x40 0xfe r2"],
                   capture_output=True, text=True, timeout=30))


def wait_listening(board, timeout=10.0):
    probe = ("import socket,sys\n"
             "s=socket.create_connection((sys.argv[1],37774),timeout=1)\n"
             "s.close()\n")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if board.station_run([PY, "-c", probe, board.board_ip],
                             capture_output=True, timeout=10).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def demo_boardtag(board):
    heading("boardtag on the command line")
    print("    $ boardtag mac1 0123456789ab")
    proc = board.run([str(BOARDTAG), "mac1", "0123456789ab"], capture_output=True,
                     text=True, timeout=30)
    show(proc)
    print(f"    exit status {proc.returncode} (the byte count written)")

    heading("boardtag eth: the station programs the board over TCP")
    service = board.popen([str(BOARDTAG), "eth"], stdout=open(os.devnull, "w"))
    try:
        if not wait_listening(board):
            print("    the service did not start listening")
            return
        for text in ("station01 sn KXR512B030-21070002", "station01 mac2 a1b2c3d4e5f6",
                     "station01 mac2 a1:b2:c3"):
            proc = board.station_run(["sh", "-c", f"printf '%s' '{text}' | "
                                      f"nc -q1 -w5 {board.board_ip} 37774"],
                                     capture_output=True, text=True, timeout=30)
            print(f"    station sends {text!r:42} -> reply {proc.stdout!r}")
        board.station_run(["sh", "-c", f"printf exit | nc -q1 -w5 {board.board_ip} 37774"],
                          capture_output=True, timeout=30)
        service.wait(timeout=10)
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
    image = pathlib.Path(board.eeprom_image).read_bytes()
    print("    EEPROM now holds:")
    for name, start, size in (("serial", 0, 80), ("mac1", 80, 24), ("mac2", 112, 24)):
        field = image[start:start + size].rstrip(bytes(1))
        print(f"      {name:6} {field!r}")


def run_driven(board, source, drive, then=None):
    """Runs a GPIO script on the board and drives its line once it reports
    "armed"; `then` is sent to its standard input afterwards."""
    script = BoardScript(board, [PY, "-c", textwrap.dedent(source)], module_env("gpio"))
    try:
        script.wait_line("armed", timeout=60)
        before, _, _ = script.stdout.partition("armed\n")
        sys.stdout.write(textwrap.indent(before, "    "))
        drive()
        if then:
            script.send(then)
        out = script.finish(60, expect_status=None).stdout.partition("armed\n")[2]
    finally:
        script.kill()
    sys.stdout.write(textwrap.indent(out, "    "))


def demo_pinbus(board):
    heading("pinbus: a collection run of 1000 edges on line 17")
    run_driven(board, """
        import sys, time, pinbus
        seen = []
        pinbus.set_callback(lambda level: seen.append(level))
        pinbus.init_pinwatch("17", "both")
        pinbus.wait_interrupt("17", "1000")
        time.sleep(0.3)
        pinbus.set_collect_flag()
        print("armed", flush=True)
        sys.stdin.readline()          # the edge train has ended
        stamps = pinbus.get_timestamps()
        if not stamps:
            print("no full run"); sys.exit(1)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        print(f"callback at the first edge with {seen[0]!r}")
        print(f"{len(stamps)} stamps of 1000 edges driven (edges closer than one "
              f"wake-up merge, as on the kernel), over {stamps[-1] - stamps[0]:.3f} s, "
              f"mean gap {1e6 * sum(gaps) / len(gaps):.0f} us, "
              f"min {1e6 * min(gaps):.0f} us, max {1e6 * max(gaps):.0f} us")
        """, drive=lambda: (board.gpio.edge_train(17, 1000, 3000),
                            board.gpio.wait_train(17, timeout=30)),
        then="go")


def demo_pinwatch(board):
    heading("pinwatch: a callback printing the level of line 18 on every edge")
    run_driven(board, """
        import time, pinwatch
        gpio = pinwatch.GPIO("18", "both", lambda value: print("level", value.strip(), flush=True))
        gpio.wait_interrupt()
        time.sleep(0.3)
        print("armed", flush=True)
        time.sleep(2)
        """, drive=lambda: board.gpio.edge_train(18, 6, 100000))


def demo_railmeter(board):
    heading("railmeter: one second of INA226 shunt samples at 1000 us")
    board.i2c.set_waveform(0x40, "sine", 2000, 1500, 5)
    run_script(board, """
        import os, time, railmeter
        h = railmeter.I2CHandle(0x40)
        print(f"manufacturer 0x{h.read_reg(0xfe):04x}, die 0x{h.read_reg(0xff):04x}")
        try:
            h.start_sampling(1000, 1000)
        except OSError as e:
            print(f"(not pinned to CPU 3 on this {os.cpu_count()}-CPU machine: {e.strerror})")
        deadline = time.monotonic() + 10
        while not h.is_sampling_complete() and time.monotonic() < deadline:
            time.sleep(0.05)
        data = h.get_data()
        gaps = [b[1] - a[1] for a, b in zip(data, data[1:])]
        print(f"{len(data)} samples; interval mean {1e6 * sum(gaps) / len(gaps):.1f} us, "
              f"min {1e6 * min(gaps):.1f} us, max {1e6 * max(gaps):.1f} us")
        # A read that failed has no value (None).
        volts = [(v - 65536 if v & 0x8000 else v) * 2.5e-6 for v, _ in data if v is not None]
        print(f"shunt voltage {1e3 * min(volts):.2f} .. {1e3 * max(volts):.2f} mV")
        """, "railmeter")


def main():
    with Board() as board:
        demo_board(board)
        for name, needs, step in (("boardtag", BOARDTAG, demo_boardtag),
                                  ("pinbus", BUILD / "gpio", demo_pinbus),
                                  ("pinwatch", BUILD / "gpio", demo_pinwatch),
                                  ("railmeter", BUILD / "railmeter", demo_railmeter)):
            if not needs.exists():
                heading(f"{name}: not built yet")
                continue
            step(board)
    return 0


if __name__ == "__main__":
    sys.exit(main())
