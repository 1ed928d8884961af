"""The pinbus and pinwatch scenarios' prelude, and the readers of the
simulator's GPIO records that check them.

Every scenario is a small Python script run by /usr/bin/python3 inside a
simulated board (support.scripts), in a process of its own: pinbus keeps
process-wide state and replaces SIGINT handling. The test knows that a
watcher is blocked in its wait from the simulator's operation log: a poll of
the value file that found no edge.
"""

import errno
import json
import os
import time

# Helpers every scenario script starts with. The modules print through C
# stdio; unbuffered, their messages land in the order they happened, between
# the script's own single-write lines.
PRELUDE = '''\
import ctypes, json, os, sys, time

_libc = ctypes.CDLL(None)
_libc.setvbuf(ctypes.c_void_p.in_dll(_libc, "stdout"), None, 2, 0)  # _IONBF

def emit(obj):
    sys.stdout.write("RESULT " + json.dumps(obj) + "\\n")
    sys.stdout.flush()

def go():
    """Waits until the test says go on standard input."""
    word = sys.stdin.readline().strip()
    if word != "go":
        raise SystemExit(f"scenario: expected go, got {word!r}")

def error_of(call, *args):
    try:
        call(*args)
    except Exception as e:
        return [type(e).__name__, str(e)]
    return None

def os_error_of(call, *args):
    """[errno name, error text, file] of the OSError that call raises."""
    import errno
    try:
        call(*args)
    except OSError as e:
        return [errno.errorcode[e.errno], e.strerror, e.filename]
    return None

'''


# A counter kept in a threading.local: called from a watcher's callbacks, it
# goes on from one callback to the next only if the watcher keeps one Python
# thread state for its life. The scenario hands `seen` back.
LOCAL_COUNTER = """
        import threading
        local = threading.local()
        seen = []
        def count_in_local(*_):
            local.n = getattr(local, "n", 0) + 1
            seen.append(local.n)
"""


# What an edge preparation of a line that cannot be exported prints after
# the first unexport.
UNEXPORTABLE_EDGE_MESSAGES = ("Failed to export gpio\r\nFailed to open gpio direction for writing\r\n"
                              "Failed to open gpio edge for writing\r\n")


def break_line(board, line, fault):
    """fault: None, "claimed" (held by a driver: it cannot be exported) or
    "noirq" (it cannot interrupt: no edge file)."""
    if fault == "claimed":
        board.gpio.set_claimed(line, True)
    elif fault == "noirq":
        board.gpio.set_can_irq(line, False)


def check_raised_after_messages(out, errno_name, file, messages):
    """out: a scenario that emitted os_error_of() of a line preparation that
    failed. Every step printed its message, the first unexport's first; the
    OSError names the first step that failed, its error and its file."""
    code = getattr(errno, errno_name)
    assert out.result == [errno_name, os.strerror(code), f"/sys/class/gpio/{file}"]
    assert out.stdout == "Failed to unexport gpio\r\n" + messages + "RESULT " + \
        json.dumps(out.result) + "\n"


# -- the simulator's records ------------------------------------------------

def value_file(line):
    return f"gpio{line}/value"


def oplog(board, after=0.0, file=None, op=None):
    return [e for e in board.gpio.oplog()
            if e["t"] > after and (file is None or e["file"] == file)
            and (op is None or e["op"] == op)]


def writes(board, after=0.0):
    """(file, text, errno) of every write since after, oldest first."""
    return [(e["file"], e["text"], e["errno"]) for e in oplog(board, after, op="write")]


def wait_for(what, check, timeout=20.0, pause=0.01, scenario=None):
    """Polls check() until it returns something true; returns that. Gives up
    early when the scenario has ended."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        ended = scenario is not None and scenario.proc.poll() is not None
        if ended or time.monotonic() > deadline:
            why = "the scenario ended" if ended else f"not within {timeout:g} s"
            raise AssertionError(f"{what}: {why}{scenario.report() if scenario else ''}")
        time.sleep(pause)


# On a real-kernel board, where no operation log exists, a watcher is seen
# blocked as a thread holding the value file that sleeps in a poll-like call;
# after an edge only with more context switches than before the edge, that
# is once it has woken and waits again. The counts before the latest edge of
# each (board, line):
_switches_before_edge = {}


def _is_kernel_board(board):
    return getattr(board, "arch", None) is not None


def _mark_edge(board, line):
    if _is_kernel_board(board):
        _switches_before_edge[board.id, line] = {
            tid: switches for tid, switches, _ in board.gpio.pollers(line)}


def wait_blocked(board, line, after=0.0, watchers=1, timeout=20.0, scenario=None):
    """Waits until `watchers` watchers of line are blocked in their wait
    again after time after: that many polls of the value file found no edge
    since then. A watcher reads and calls back before it polls again. (On a
    real-kernel board: since the latest edge drive_edges made.)"""
    if _is_kernel_board(board):
        before = _switches_before_edge.get((board.id, line), {})

        def blocked():
            return len([tid for tid, switches, waiting in board.gpio.pollers(line)
                        if waiting and switches > before.get(tid, -1)]) >= watchers
        wait_for(f"{watchers} watcher(s) of line {line} waiting", blocked, timeout,
                 pause=0.05, scenario=scenario)
        return

    def blocked():
        polls = oplog(board, after, value_file(line), "poll")
        return len([e for e in polls if "pri" not in e["text"]]) >= watchers
    wait_for(f"{watchers} watcher(s) of line {line} waiting", blocked, timeout,
             scenario=scenario)


def drive_edges(board, line, count, watchers=1, timeout=20.0, scenario=None, wait_after_last=True):
    """count edges on an input line, one at a time: each edge after every
    watcher is waiting again, so that none is folded into the next. Returns
    the simulator's edge times. wait_after_last=False for a program that ends
    on its last edge: its watcher may never wait again."""
    times = []
    for i in range(count):
        _mark_edge(board, line)
        board.gpio.edge_train(line, 1, 1)
        t = board.gpio.wait_train(line, timeout=timeout)[-1]
        times.append(t)
        if wait_after_last or i < count - 1:
            wait_blocked(board, line, after=t, watchers=watchers, timeout=timeout,
                         scenario=scenario)
    return times


# A watcher stamps an edge as soon as its wait returns and has read the
# value, and only then calls back and waits again. On the simulated board the
# operation log says when it waited again (or closed the file), which bounds
# each stamp however loaded the machine is. A real-kernel board keeps no such
# log: there a stamp must come within KERNEL_STAMP_LATENCY_S of its edge,
# generous for a woken thread yet short enough that a stamp 100 ms late fails.
KERNEL_STAMP_LATENCY_S = 0.1


def watcher_done_with_edge(board, line, edge):
    """The simulator's time of the first operation on line's value file,
    after the read that followed edge, that is not that wake-up's own poll or
    read: the watcher waiting again, or closing the file. None if there is
    none (yet)."""
    woken = False
    for e in oplog(board, edge, value_file(line)):
        if e["op"] == "read":
            woken = True
        elif e["op"] == "poll" and "pri" in e["text"]:
            continue
        elif woken:
            return e["t"]
    return None


def assert_stamps_follow_edges(board, line, stamps, edges):
    """Each stamp was taken after its edge (the simulator's own time of it)
    and before the next one, and no later than the watcher's next step after
    it: its next wait on the simulated board, a short latency on a real
    kernel's. edges are one run's edges, each driven once the watcher waited
    again (drive_edges), and may go on with the edge after the run."""
    assert len(edges) in (len(stamps), len(stamps) + 1), (stamps, edges)
    for i, (stamp, edge) in enumerate(zip(stamps, edges)):
        if _is_kernel_board(board):
            latest = edge + KERNEL_STAMP_LATENCY_S
        else:
            latest = watcher_done_with_edge(board, line, edge)
            assert latest is not None, f"no step of the watcher after edge {i} at {edge}"
        if i + 1 < len(edges):
            latest = min(latest, edges[i + 1])
        assert edge - 0.01 <= stamp <= latest, (i, stamp, edge, latest, edges)
    assert stamps == sorted(stamps)


def wait_unexported(board, line, timeout=20.0, scenario=None):
    wait_for(f"line {line} unexported", lambda: not board.gpio.state(line)["exported"],
             timeout, scenario=scenario)


def reads_of(board, line, after=0.0):
    """How many reads of line's value file there were since after."""
    return len(oplog(board, after, value_file(line), "read"))


def start_watching(board, scenario, body, line, watchers=1):
    """Starts a scenario and returns it once its watchers wait on line."""
    t0 = time.time()
    s = scenario(board, body)
    wait_blocked(board, line, after=t0, watchers=watchers, scenario=s)
    return s


def exit_while_edges_flow(board, s, line):
    """Floods line with edges while the scenario's watchers call back, then
    lets the script (which emits "bye" on go) end: the interpreter shuts down
    under the watchers, which must neither crash nor hang it."""
    board.gpio.edge_train(line, 4000, 500)
    wait_for("edges flowing", lambda: reads_of(board, line) > 50, scenario=s)
    s.send()
    out = s.finish(timeout=30)
    assert out.results == ["bye"]
    assert "Fatal Python error" not in out.stderr


def finish_without_value_file(s):
    """Ends a scenario whose watcher found no value file to open: it returns
    None at once, says why, and starts no watcher thread."""
    s.send()
    out = s.finish()
    assert out.results == [None]
    assert out.stderr == "Failed to open GPIO value file: No such file or directory\n"
    assert "enter isr threading" not in out.stdout


def watchers_end_without_an_edge(board, line, after, scenario, watchers=1):
    """The `watchers` watchers of line, told to end at time after, end at
    once on a quiet line: no edge comes, yet they close the value file
    without another read of it and unexport the line. The first to end
    unexports it while the others may still be waking (the kernel polls a
    woken poller's files once more), so the file's record is whole only once
    every one has closed it. The bounds are generous: the wake-up is
    immediate, and they only turn a watcher left blocked into a failure
    instead of a hang."""
    wait_unexported(board, line, timeout=10.0, scenario=scenario)
    wait_for(f"{watchers} close(s) of line {line}'s value file",
             lambda: len(oplog(board, after, value_file(line), "close")) >= watchers,
             timeout=10.0, scenario=scenario)
    ops = [e["op"] for e in oplog(board, after, value_file(line))]
    assert "read" not in ops and ops[-1:] == ["close"], ops
    assert ops.count("close") == watchers, ops
