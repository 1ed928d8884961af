"""Command line of the simulated board.

    boardsim run [--no-eth0] [--no-i2c] [--script MODE] [--opt KEY=VALUE]...
                 [--pin DEVICE=CPUS]... [--build-dir DIR] [--kernel ARCH] -- CMD ARGS...
    boardsim line N [--on-each CMD] [--no-i2c] [--script MODE] [--opt KEY=VALUE]...
                 [--pin DEVICE=CPUS]... [--build-dir DIR] -- CMD ARGS...
    boardsim station [--board ID] -- CMD ARGS...
    boardsim ctl [--board ID] WORDS...
    boardsim gc

run starts a board, runs CMD on it and returns CMD's status (128 + N when CMD
died by signal N); CMD gets BOARDSIM_ID and BOARDSIM_CONTROL in its
environment. line starts N boards on one station, runs --on-each's shell
command on every board and, once each has started (procs.wait_started), CMD
on the station, with BOARDSIM_BOARDS (the
boards' ids) and BOARDSIM_BOARD_IPS (10.37.0.1 10.37.1.1 ...) in its
environment. station and ctl find a running board by its id, which defaults
to $BOARDSIM_ID. gc removes the boards whose owner process has died and
says what it removed; run and line do so too before they start, noting it in
the sweep log. Every verb needs root.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

from . import procs
from .board import Board
from .state import load_registry
from .kernel_board import ARCHES, KernelBoard
from .client import ControlClient
from .errors import SimError
from .line import Line
from .sweep import SWEEP_LOG, sweep


FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long a command has to end after a forwarded signal before its board
# is taken down under it.
GRACE = 10.0
POLL = 0.05
# How long a line's --on-each commands may take to start.
START_TIMEOUT = 60.0


class _Stop(Exception):
    """A signal asked the command line to take its board down."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _command(words):
    if words and words[0] == "--":
        words = words[1:]
    return words


def _board_id(args):
    board_id = args.board or os.environ.get("BOARDSIM_ID")
    if not board_id:
        raise SimError("no board given: use --board ID or run inside 'boardsim run'")
    return board_id


def _parse_opts(pairs):
    options = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise SimError(f"--opt takes KEY=VALUE: {pair!r}")
        options[key] = value
    return options


def _parse_pins(pairs):
    pins = {}
    for pair in pairs:
        device, sep, cpus = pair.partition("=")
        if not sep or not device or not cpus:
            raise SimError(f"--pin takes DEVICE=CPU[,CPU...]: {pair!r}")
        pins[device] = cpus.split(",")
    return pins


def _give_back_terminal():
    try:
        os.tcsetpgrp(0, os.getpgrp())
    except OSError:
        pass


def _raise_stop(signum, frame):
    raise _Stop(signum)


def _wait_forwarding(proc, signal_group):
    """Waits for the command and returns its status. SIGINT, SIGTERM and
    SIGHUP go on to the command's process group (signal_group(signum)),
    which has GRACE seconds from the first of them to end; a second SIGINT,
    or the end of that time, raises _Stop (the board goes down)."""
    got = []

    def forward(signum, frame):
        if signum == signal.SIGINT and signal.SIGINT in got:
            raise _Stop(signum)
        got.append(signum)
        signal_group(signum)

    for number in FORWARDED:
        signal.signal(number, forward)
    deadline = None
    while True:
        if got and deadline is None:
            deadline = time.monotonic() + GRACE
        try:
            return procs.exit_status(proc.wait(timeout=POLL))
        except subprocess.TimeoutExpired:
            if deadline is not None and time.monotonic() >= deadline:
                raise _Stop(got[0]) from None


def banner(board):
    """The line run prints on standard error once its board is up."""
    if not board.eth0:
        return f"boardsim: board {board.id} (no eth0)"
    return (f"boardsim: board {board.id} (eth0 {board.board_ip}); station: "
            f"boardsim station --board {board.id} -- CMD (station0 {board.station_ip})")


def _board_options(args):
    return dict(i2c=not args.no_i2c, update_script=args.script, options=_parse_opts(args.opt),
                build_dir=args.build_dir, pin=_parse_pins(args.pin))


def _sweep(out=None):
    """Sweeps the boards whose owner died. What run and line remove goes to
    the sweep log, not to standard error, whose lines (the banner) scripts
    read; gc prints it."""
    removed = sweep()
    if out is not None:
        for text in removed:
            print(f"boardsim: {text}", file=out, flush=True)
    elif removed:
        with open(SWEEP_LOG, "a") as log:
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S")
            log.writelines(f"{stamp} boardsim: {text}\n" for text in removed)


def cmd_gc(args):
    _sweep(sys.stdout)
    return 0


def cmd_run(args):
    command = _command(args.command)
    if not command:
        raise SimError("run needs a command after --")
    _sweep()
    interactive = os.isatty(0)
    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGHUP, _raise_stop)
    if interactive:
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    board = None
    try:
        if args.kernel:
            kw = _board_options(args)
            if kw.pop("pin"):
                raise SimError("--pin is for the simulated board's threads")
            board = KernelBoard(arch=args.kernel, eth0=not args.no_eth0, **kw)
        else:
            board = Board(eth0=not args.no_eth0, **_board_options(args))
        print(banner(board), file=sys.stderr, flush=True)
        proc = board.popen(command, foreground=interactive)
        # A signal while the command runs is the command's business: it is
        # forwarded, and the board stays up until the command ends.
        return _wait_forwarding(proc, proc.signal_group)
    except _Stop as stop:
        return 128 + stop.signum
    except KeyboardInterrupt:  # ^C before the command was running
        return 128 + signal.SIGINT
    finally:
        for number in FORWARDED:
            signal.signal(number, signal.SIG_IGN)
        if interactive:
            _give_back_terminal()
        if board is not None:
            try:
                board.close()
            except SimError as e:  # the command's status still stands
                print(f"boardsim: {e}", file=sys.stderr)


def cmd_line(args):
    command = _command(args.command)
    if not command:
        raise SimError("line needs a station command after --")
    _sweep()
    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGHUP, _raise_stop)
    line = None
    try:
        line = Line(args.count, **_board_options(args))
        for board in line.boards:
            print(f"boardsim: board {board.id} (eth0 {board.board_ip})", file=sys.stderr)
        print(f"boardsim: station {line.station_netns} reaches them all (br0 "
              f"{' '.join(b.station_ip for b in line.boards)})", file=sys.stderr, flush=True)
        started = {board.popen(["sh", "-c", each], stdin=subprocess.DEVNULL): board.id
                   for board in line.boards for each in args.on_each}
        # The station's command starts once every board's command has
        # started: ended, or waiting for something (a service listening).
        late = procs.wait_started(started, START_TIMEOUT)
        if late:
            raise SimError(f"--on-each commands not started after {START_TIMEOUT:g} s: "
                           + ", ".join(f"{p.board_argv[2]!r} on board {started[p]}"
                                       for p in late))
        proc = line.station_popen(command)
        return _wait_forwarding(proc, lambda signum: procs.kill_group(proc.pid, signum))
    except _Stop as stop:
        return 128 + stop.signum
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    finally:
        for number in FORWARDED:
            signal.signal(number, signal.SIG_IGN)
        if line is not None:
            try:
                line.close()
            except SimError as e:
                print(f"boardsim: {e}", file=sys.stderr)


def cmd_station(args):
    command = _command(args.command)
    if not command:
        raise SimError("station needs a command after --")
    record = load_registry(_board_id(args))
    argv = ["ip", "netns", "exec", record["station_netns"], *command]
    os.execvp(argv[0], argv)


def cmd_ctl(args):
    words = _command(args.words)
    if not words:
        raise SimError("ctl needs a request, e.g. 'sim ping'")
    record = load_registry(_board_id(args))
    if "arch" in record:  # a board on a real kernel: its agent answers
        reply = KernelBoard.attach(record).ctl(*words)
        if reply:
            print(reply)
        return 0
    client = ControlClient(record["control"])
    try:
        reply = client.ctl(*words)
    finally:
        client.close()
    if reply:
        print(reply)
    return 0


def _board_arguments(parser, command_nargs=argparse.REMAINDER):
    parser.add_argument("--no-i2c", action="store_true", help="a board without /dev/i2c-3")
    parser.add_argument("--script", default="exit:0", metavar="MODE",
                        help='update script: "absent", "noexec", "exit:N" or "signal:N"')
    parser.add_argument("--opt", action="append", default=[], metavar="KEY=VALUE",
                        help="a boardsimd option, e.g. ina226=0x40,0x41 (repeatable)")
    parser.add_argument("--pin", action="append", default=[], metavar="DEVICE=CPUS",
                        help="run a device's threads (gpio, eeprom, i2c) on these CPUs, "
                             "e.g. i2c=3 (repeatable)")
    parser.add_argument("--build-dir", default=None, metavar="DIR",
                        help="build directory holding boardsimd (default $BUILD_DIR or <repo>/build)")
    parser.add_argument("command", nargs=command_nargs)


def _parser():
    parser = argparse.ArgumentParser(prog="boardsim", description="The simulated board.")
    verbs = parser.add_subparsers(dest="verb", required=True)

    run = verbs.add_parser("run", help="run a command on a fresh board")
    run.add_argument("--no-eth0", action="store_true", help="a board without eth0")
    run.add_argument("--kernel", choices=ARCHES, default=None, metavar="ARCH",
                     help="a board on a real kernel in a virtual machine: "
                          + " or ".join(ARCHES) + " (built by make kernels)")
    _board_arguments(run)
    run.set_defaults(func=cmd_run)

    line = verbs.add_parser("line", help="run a station command beside a line of fresh boards")
    line.add_argument("count", type=int, metavar="N", help="how many boards (1 to 255)")
    line.add_argument("--on-each", action="append", default=[], metavar="CMD",
                      help="a shell command started on every board before the station's (repeatable)")
    # Options may follow N, so the station command comes after "--".
    _board_arguments(line, command_nargs="*")
    line.set_defaults(func=cmd_line)

    station = verbs.add_parser("station", help="run a command on the station of a board")
    station.add_argument("--board", metavar="ID")
    station.add_argument("command", nargs=argparse.REMAINDER)
    station.set_defaults(func=cmd_station)

    ctl = verbs.add_parser("ctl", help="send one control request to a board")
    ctl.add_argument("--board", metavar="ID")
    ctl.add_argument("words", nargs=argparse.REMAINDER)
    ctl.set_defaults(func=cmd_ctl)

    gc = verbs.add_parser("gc", help="remove the boards whose owner process has died")
    gc.set_defaults(func=cmd_gc)
    return parser


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    # Everything after the first "--" is the command, also when options come
    # after a positional argument ("line 3 --on-each X -- CMD").
    tail = None
    if "--" in argv:
        cut = argv.index("--")
        argv, tail = argv[:cut], argv[cut + 1:]
    args = _parser().parse_args(argv)
    if tail is not None:
        setattr(args, "words" if args.verb == "ctl" else "command", tail)
    if os.geteuid() != 0:
        print("boardsim: needs root (it makes network namespaces and FUSE mounts); "
              "run it with sudo", file=sys.stderr)
        return 1
    try:
        return args.func(args)
    except (SimError, ValueError) as e:
        print(f"boardsim: {e}", file=sys.stderr)
        return 1
