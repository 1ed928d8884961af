"""pinbus on the simulated board: levels, line preparation, the watcher's
collection runs and time stamps, stopping, SIGINT and the argument errors."""

import os
import platform
import signal
import time

import pytest

from support import gpio, paths
from support.gpio import (UNEXPORTABLE_EDGE_MESSAGES, assert_stamps_follow_edges, break_line,
                          check_raised_after_messages, drive_edges, oplog, reads_of, value_file,
                          wait_blocked, wait_for, watcher_done_with_edge, writes)

LINE = 37
PIN = str(LINE)

# A callback that records what it gets; the script hands `calls` back.
RECORDER = """
        import pinbus
        calls = []
        def record(data):
            calls.append([type(data).__name__, data.decode()])
"""
# The recorder as the callback of a watcher being set up on line 37.
RECORDING = RECORDER + """
        pinbus.set_callback(record)
        pinbus.init_pinwatch("37", "both")
"""


def collecting(count):
    """RECORDING, then a collection run of count edges started."""
    return RECORDING + f"""
        pinbus.wait_interrupt("37", "{count}")
        pinbus.set_collect_flag()
"""


def prepare_steps(direction, last=None):
    """The writes of one unexport/export/direction call on a line that was
    not exported, then the write of `last` (file, text) if given."""
    steps = [("unexport", PIN, "EINVAL"), ("export", PIN, None),
             (f"gpio{PIN}/direction", direction, None)]
    if last:
        steps.append((*last, None))
    return steps


def start_watching(board, scenario, body, watchers=1):
    """Starts a scenario and returns it once its watchers wait on LINE."""
    return gpio.start_watching(board, scenario, body, LINE, watchers)


def test_write_gpio_levels_and_steps(gpio_board, scenario):
    board = gpio_board
    out = scenario(board, """
        import pinbus
        emit([pinbus.write_gpio("37", "1"), pinbus.write_gpio("37", "0")])
    """).finish()
    assert out.result == [None, None]
    # Every call unexports and exports again; "out" drives the line low before
    # the level is written.
    assert writes(board) == prepare_steps("out", ("gpio37/value", "1")) + [
        ("unexport", PIN, None), ("export", PIN, None),
        ("gpio37/direction", "out", None), ("gpio37/value", "0", None)]
    assert [level for _, level in board.gpio.history(LINE)] == [0, 1, 0, 0]
    state = board.gpio.state(LINE)
    assert (state["exported"], state["direction"], state["value"]) == (True, "out", 0)
    # Only the first unexport is refused: the line was not exported yet.
    assert out.stdout == "Failed to unexport gpio\r\nRESULT [null, null]\n"


@pytest.mark.parametrize("level", [0, 1])
def test_read_gpio_returns_the_line_level(gpio_board, scenario, level):
    board = gpio_board
    board.gpio.set_level(LINE, level)
    out = scenario(board, """
        import pinbus
        v = pinbus.read_gpio("37")
        emit([type(v).__name__, v])
    """).finish()
    assert out.result == ["int", level]
    assert writes(board) == prepare_steps("in")
    assert [e["text"] for e in oplog(board, file=value_file(LINE), op="read")] == [f"{level}\n"]
    assert board.gpio.state(LINE)["direction"] == "in"


@pytest.mark.fuse_only("fault injection")
@pytest.mark.parametrize("fault, errno_name, messages", [
    ("fail_reads", "EIO", "Failed to unexport gpio\r\nFailed to read pin\r\n"),
    # A line held by a kernel driver cannot be exported: no value file.
    ("claimed", "ENOENT", "Failed to unexport gpio\r\nFailed to export gpio\r\n"
                          "Failed to open gpio direction for writing\r\nFailed to read gpio pin\r\n"),
])
def test_read_gpio_failure_raises_oserror(gpio_board, scenario, fault, errno_name, messages):
    board = gpio_board
    if fault == "fail_reads":
        board.gpio.fail_reads(LINE, 1, "EIO")
    else:
        board.gpio.set_claimed(LINE, True)
    out = scenario(board, """
        import errno, pinbus
        try:
            pinbus.read_gpio("37")
            emit(None)
        except OSError as e:
            emit([isinstance(e, OSError), errno.errorcode[e.errno]])
    """).finish()
    assert out.result == [True, errno_name]
    assert out.stdout.startswith(messages)


@pytest.mark.parametrize("edge", ["rising", "both"])
def test_init_pinwatch_prepares_the_line(gpio_board, scenario, edge):
    board = gpio_board
    out = scenario(board, f"""
        import pinbus
        emit(pinbus.init_pinwatch("37", "{edge}"))
    """).finish()
    assert out.result is None
    assert out.stdout == "Failed to unexport gpio\r\nRESULT null\n"
    assert writes(board) == prepare_steps("in", ("gpio37/edge", edge))
    state = board.gpio.state(LINE)
    assert (state["exported"], state["direction"], state["edge"]) == (True, "in", edge)


# A step that cannot be done: every step still runs and prints its own
# message, as before, and then the call raises OSError with the errno and
# file of the first one that failed. The first unexport, of a line that was
# not exported, is no failure.
@pytest.mark.parametrize("call, fault, errno_name, file, messages", [
    ('write_gpio("37", "high")', None, "EINVAL", "gpio37/value", "Failed to set level\r\n"),
    ('write_gpio("37", "1")', "claimed", "EBUSY", "export",
     "Failed to export gpio\r\nFailed to open gpio direction for writing\r\n"
     "Failed to set gpio value\r\n"),
    ('init_pinwatch("37", "sideways")', None, "EINVAL", "gpio37/edge", "Failed to set edge\r\n"),
    # A line that cannot interrupt has no edge file.
    ('init_pinwatch("37", "both")', "noirq", "ENOENT", "gpio37/edge",
     "Failed to open gpio edge for writing\r\n"),
    ('init_pinwatch("37", "both")', "claimed", "EBUSY", "export",
     UNEXPORTABLE_EDGE_MESSAGES),
])
def test_failed_preparation_raises_after_the_messages(gpio_board, scenario, call, fault,
                                                      errno_name, file, messages):
    board = gpio_board
    break_line(board, LINE, fault)
    out = scenario(board, f"""
        import pinbus
        emit(os_error_of(lambda: pinbus.{call}))
    """).finish()
    check_raised_after_messages(out, errno_name, file, messages)


def test_argument_errors(gpio_board, scenario):
    out = scenario(gpio_board, """
        import pinbus
        def cb(data):
            pass
        emit([
            error_of(pinbus.write_gpio, "37"),
            error_of(pinbus.read_gpio, 37),
            error_of(pinbus.set_callback),
            error_of(pinbus.init_pinwatch, "37", "both", "x"),
            error_of(pinbus.wait_interrupt, "37"),
            error_of(pinbus.set_callback, None),
            error_of(pinbus.set_callback, 5),
            error_of(pinbus.set_callback, "cb"),
            error_of(pinbus.stop_isr_thread, 1),
            error_of(pinbus.set_callback, cb),
        ])
    """).finish()
    assert out.result == [
        ["TypeError", "write_gpio() takes exactly 2 arguments (1 given)"],
        ["TypeError", "read_gpio() argument 1 must be str, not int"],
        ["TypeError", "set_callback() takes exactly 1 argument (0 given)"],
        ["TypeError", "pinwatch() takes exactly 2 arguments (3 given)"],
        ["TypeError", "pinwatch() takes exactly 2 arguments (1 given)"],
        ["TypeError", "Parameter must be callable"],
        ["TypeError", "Parameter must be callable"],
        ["TypeError", "Parameter must be callable"],
        ["TypeError", "pinbus.stop_isr_thread() takes no arguments (1 given)"],
        None,
    ]


def test_module_surface(gpio_board, scenario):
    out = scenario(gpio_board, """
        import inspect, pinbus
        names = sorted(n for n in dir(pinbus) if not n.startswith("__"))
        emit({"names": names, "version": pinbus.__version__,
              "docs": {n: [getattr(pinbus, n).__doc__.split("\\n")[0],
                           str(inspect.signature(getattr(pinbus, n)))] for n in names},
              "raises": [n for n in names if "raises" in getattr(pinbus, n).__doc__.lower()],
              "timestamps": pinbus.get_timestamps()})
    """).finish()
    assert out.result == {
        "names": ["get_timestamps", "init_pinwatch", "read_gpio", "set_callback",
                  "set_collect_flag", "stop_isr_thread", "wait_interrupt", "write_gpio"],
        "version": paths.project_version(),
        # The first line of each doc string, after the signature block that
        # help() and inspect.signature read.
        "docs": {"write_gpio": ["Write GPIO level", "(pin, level, /)"],
                 "read_gpio": ["Read GPIO level", "(pin, /)"],
                 "set_callback": ["Set the callback function", "(callback, /)"],
                 "init_pinwatch": ["Initialize GPIO for interrupt", "(pin, edge, /)"],
                 "wait_interrupt": ["Wait for an interrupt", "(pin, count, /)"],
                 "stop_isr_thread": ["Stop the ISR thread", "()"],
                 "get_timestamps": ["Get current timestamp", "()"],
                 "set_collect_flag": ["set collect timestamp", "()"]},
        "raises": ["init_pinwatch", "read_gpio", "set_callback", "wait_interrupt", "write_gpio"],
        # Nothing stamped yet.
        "timestamps": None,
    }


@pytest.mark.kernel
def test_collection_runs(gpio_board, scenario):
    board = gpio_board
    s = start_watching(board, scenario, collecting(3) + """
        go()
        first = {"calls": list(calls), "stamps": pinbus.get_timestamps(),
                 "again": pinbus.get_timestamps()}
        pinbus.set_collect_flag()
        emit(first)
        go()
        emit({"calls": calls, "stamps": pinbus.get_timestamps()})
    """)
    edges = drive_edges(board, LINE, 5, scenario=s)
    s.send()
    first = s.wait_results(1)[0]
    # The line starts low: the first edge is rising. The callback runs once,
    # at the run's first stamp; after 3 stamps the run is over.
    assert first["calls"] == [["bytes", "1\n"]]
    assert_stamps_follow_edges(board, LINE, first["stamps"], edges[:3])
    # Handing out clears the stamps, not the stored count.
    assert first["again"] == [0.0, 0.0, 0.0]

    edges = drive_edges(board, LINE, 2, scenario=s)
    s.send()
    out = s.finish()
    # A new run: called again, at the sixth edge (falling); two stamps so far.
    assert out.result["calls"] == [["bytes", "1\n"], ["bytes", "0\n"]]
    assert_stamps_follow_edges(board, LINE, out.result["stamps"], edges)
    assert out.stderr == ""
    assert "enter isr threading\n" in out.stdout


@pytest.mark.kernel(cases=("1", "abc"))
@pytest.mark.parametrize("count", ["0", "1", "abc", "-4"])
def test_short_counts_end_each_run_after_one_stamp(gpio_board, scenario, count):
    board = gpio_board
    s = start_watching(board, scenario, RECORDER + f"""
        pinbus.set_callback(record)
        pinbus.init_pinwatch("37", "both")
        pinbus.wait_interrupt("37", "{count}")
        pinbus.set_collect_flag()
        go()
        first = pinbus.get_timestamps()
        pinbus.set_collect_flag()
        emit("again")
        go()
        emit({{"calls": calls, "first": first, "second": pinbus.get_timestamps()}})
    """)
    edges = drive_edges(board, LINE, 2, scenario=s)
    s.send()
    s.wait_results(1)
    edges += drive_edges(board, LINE, 2, scenario=s)
    s.send()
    out = s.finish()
    # Each go starts one run: its first edge is stamped and called back, the
    # second edge finds the run over.
    assert out.result["calls"] == [["bytes", "1\n"], ["bytes", "1\n"]]
    assert_stamps_follow_edges(board, LINE, out.result["first"], edges[:1])
    assert_stamps_follow_edges(board, LINE, out.result["second"], edges[2:3])


@pytest.mark.parametrize("callback, collect", [(False, True), (True, False)])
def test_no_run_without_callback_and_collect_flag(gpio_board, scenario, callback, collect):
    board = gpio_board
    s = start_watching(board, scenario, RECORDER + f"""
        if {callback}:
            pinbus.set_callback(record)
        pinbus.init_pinwatch("37", "both")
        pinbus.wait_interrupt("37", "3")
        if {collect}:
            pinbus.set_collect_flag()
        go()
        emit({{"calls": calls, "stamps": pinbus.get_timestamps()}})
    """)
    t0 = time.time()
    drive_edges(board, LINE, 3, scenario=s)
    s.send()
    out = s.finish()
    assert out.result == {"calls": [], "stamps": None}
    # The edges were seen all the same.
    assert reads_of(board, LINE, after=t0) == 3


@pytest.mark.parametrize("asan", [False, True])
@pytest.mark.parametrize("counts", [["1500"], ["1500", "2000"]], ids=["one", "two-watchers"])
def test_runs_end_at_1000_stamps(gpio_board, scenario, counts, asan):
    board = gpio_board
    starts = ("\n" + " " * 8).join(f'pinbus.wait_interrupt("37", "{c}")' for c in counts)
    t0 = time.time()
    s = scenario(board, RECORDER + f"""
        pinbus.set_callback(record)
        pinbus.init_pinwatch("37", "both")
        {starts}
        pinbus.set_collect_flag()
        go()
        emit({{"calls": len(calls), "stamps": pinbus.get_timestamps()}})
    """, asan=asan)
    wait_blocked(board, LINE, after=t0, watchers=len(counts), scenario=s)
    # Fast trains until the watchers have read well over 1000 edges; each
    # read of a run's edge is one stamp.
    first_edge = None
    for _ in range(20):
        board.gpio.edge_train(LINE, 300, 500)
        times = board.gpio.wait_train(LINE, timeout=60)
        first_edge = first_edge or times[0]
        if reads_of(board, LINE, after=t0) >= 1200 + len(counts):
            break
    else:
        pytest.fail("the watchers did not see 1200 edges")
    s.send()
    out = s.finish()
    stamps = out.result["stamps"]
    assert out.result["calls"] == 1
    assert len(stamps) == 1000
    # The run's first stamp is the first edge's, taken before any watcher
    # waited again; none is later than the watchers' last step on the line.
    assert first_edge - 0.01 <= stamps[0] <= watcher_done_with_edge(board, LINE, first_edge)
    last_step = oplog(board, t0, value_file(LINE))[-1]["t"]
    assert all(first_edge - 0.01 <= t <= last_step for t in stamps)
    if len(counts) == 1:
        assert stamps == sorted(stamps)


@pytest.mark.kernel
def test_a_watcher_keeps_its_thread_state_across_runs(gpio_board, scenario):
    # Runs of one stamp each: the callback at every edge, in the watcher's
    # one thread state, where a threading.local keeps what it was given.
    board = gpio_board
    s = start_watching(board, scenario, RECORDER + gpio.LOCAL_COUNTER + """
        def keep(data):
            count_in_local()
            pinbus.set_collect_flag()
        pinbus.set_callback(keep)
        pinbus.init_pinwatch("37", "both")
        pinbus.wait_interrupt("37", "1")
        pinbus.set_collect_flag()
        go()
        emit(seen)
    """)
    drive_edges(board, LINE, 3, scenario=s)
    s.send()
    assert s.finish().result == [1, 2, 3]


@pytest.mark.fuse_only("fault injection")
def test_failed_edge_read_keeps_the_previous_value(gpio_board, scenario):
    board = gpio_board
    s = start_watching(board, scenario, collecting(2) + """
        go()
        emit({"calls": calls, "stamps": pinbus.get_timestamps()})
    """)
    board.gpio.fail_reads(LINE, 1, "EIO")
    edges = drive_edges(board, LINE, 2, scenario=s)
    s.send()
    out = s.finish()
    # The failed read is not noticed: the callback gets the "0\n" of the read
    # before, and the edge is stamped like any other.
    assert out.result["calls"] == [["bytes", "0\n"]]
    assert_stamps_follow_edges(board, LINE, out.result["stamps"], edges)


@pytest.mark.kernel
@pytest.mark.parametrize("setup, message", [
    ("def cb(data):\n    raise ValueError('no')\npinbus.set_callback(cb)", "callback failed!\n"),
    ("class Cb:\n    def __call__(self, data):\n        pass\n"
     "cb = Cb()\npinbus.set_callback(cb)\ndel Cb.__call__", "py_callback is not callable!\n"),
], ids=["raises", "no-longer-callable"])
def test_failing_callback_is_reported_and_the_run_goes_on(gpio_board, scenario, setup, message):
    board = gpio_board
    body = "import pinbus\n" + setup + """
pinbus.init_pinwatch("37", "both")
pinbus.wait_interrupt("37", "3")
pinbus.set_collect_flag()
go()
emit(pinbus.get_timestamps())
"""
    t0 = time.time()
    s = scenario(board, body)
    wait_blocked(board, LINE, after=t0, scenario=s)
    edges = drive_edges(board, LINE, 3, scenario=s)
    s.send()
    out = s.finish()
    assert out.stdout.count(message) == 1
    assert_stamps_follow_edges(board, LINE, out.result, edges)
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize("watchers", [1, 3])
def test_stop_ends_every_watcher_at_once(gpio_board, scenario, watchers):
    board = gpio_board
    s = start_watching(board, scenario, f"""
        import pinbus
        pinbus.init_pinwatch("37", "both")
        for _ in range({watchers}):
            pinbus.wait_interrupt("37", "10")
        go()
        emit(pinbus.stop_isr_thread())
        go()
        # A watcher started after the stop ends at once.
        pinbus.init_pinwatch("37", "both")
        pinbus.wait_interrupt("37", "10")
        go()
    """, watchers=watchers)
    stop = time.time()
    s.send()
    assert s.wait_results(1) == [None]
    # The line stays quiet: the stop alone wakes the watchers.
    gpio.watchers_end_without_an_edge(board, LINE, stop, s, watchers)
    assert [w for w in writes(board, stop) if w[0] == "unexport"][0] == ("unexport", PIN, None)

    t1 = time.time()
    s.send()
    s.wait_stdout("enter isr threading\n", count=watchers + 1)
    wait_for("the late watcher's unexport",
             lambda: ("unexport", PIN, None) in writes(board, t1), scenario=s)
    s.send()
    out = s.finish()
    assert "Failed to wait for interrupt" not in out.stderr
    assert not oplog(board, t1, value_file(LINE), "poll")


# Ctrl-C ends the script through the interpreter: SystemExit(1) in the main
# thread, so finally blocks run and buffered files reach the disk; the
# watchers are stopped first and unexport their line.
SIGINT_SCRIPT = """
        import pinbus
        if {watching}:
            pinbus.init_pinwatch("37", "both")
            pinbus.wait_interrupt("37", "10")
        try:
            with open({data!r}, "w") as f:
                f.write("buffered, not flushed\\n")
                emit("ready")
                {block}
        finally:
            with open({data!r} + ".finally", "w") as f:
                f.write("ran")
        emit("after")
"""
SLEEP = "time.sleep(60)"
# SystemExit caught: the interpreter does not end in time.
SWALLOW = """armed = False
                while True:
                    try:
                        if not armed:
                            armed = True
                            emit("in try")
                        time.sleep(60)
                    except SystemExit:
                        emit("swallowed")"""
# The main thread blocked in a C call that never returns to the interpreter:
# the second lock of a normal mutex waits on its futex (the buffer's address,
# which the script reports) for good.
STUCK = """m = ctypes.create_string_buffer(64)
                _libc.pthread_mutex_lock(m)
                emit(ctypes.addressof(m))
                _libc.pthread_mutex_lock(m)"""
SYS_FUTEX = {"x86_64": 202, "aarch64": 98}[platform.machine()]


def waits_on_futex(pid, address):
    """Whether thread pid sleeps in futex() on address (/proc/PID/syscall:
    the call's number and arguments while it blocks, "running" otherwise)."""
    with open(f"/proc/{pid}/syscall") as f:
        fields = f.read().split()
    return len(fields) > 1 and fields[0] == str(SYS_FUTEX) and int(fields[1], 16) == address


@pytest.mark.kernel
@pytest.mark.parametrize("watching", [False, True])
def test_sigint_ends_through_the_interpreter_with_status_1(gpio_board, scenario, tmp_path,
                                                            watching):
    board = gpio_board
    data = str(tmp_path / "data.txt")
    t0 = time.time()
    s = scenario(board, SIGINT_SCRIPT.format(watching=watching, data=data, block=SLEEP))
    s.wait_results(1)
    if watching:
        wait_blocked(board, LINE, after=t0, scenario=s)
    s.proc.send_signal(signal.SIGINT)
    out = s.finish(timeout=20, expect_status=1)
    assert out.results == ["ready"]
    assert "KeyboardInterrupt" not in out.stderr and "Traceback" not in out.stderr, out.stderr
    assert open(data).read() == "buffered, not flushed\n"
    assert open(data + ".finally").read() == "ran"
    if watching:
        assert not board.gpio.state(LINE)["exported"]
        assert "Failed to wait for interrupt" not in out.stderr


@pytest.mark.parametrize("block, second", [(SWALLOW, True), (SWALLOW, False), (STUCK, False)],
                         ids=["second-sigint", "not-ending", "stuck-in-c"])
def test_sigint_ends_at_once_when_the_interpreter_cannot(gpio_board, scenario, tmp_path,
                                                         block, second):
    board = gpio_board
    data = str(tmp_path / "data.txt")
    t0 = time.time()
    s = scenario(board, SIGINT_SCRIPT.format(watching=True, data=data, block=block))
    # The script that swallows SystemExit says when it is inside its try, so
    # the signal cannot come before the try and end the script unswallowed.
    # The stuck one must be inside its C call: a signal on its way there would
    # still find the interpreter able to end it.
    results = s.wait_results(1 if block == SLEEP else 2)
    if block == STUCK:
        pid = s.proc.command_pid()
        wait_for("the main thread blocked in pthread_mutex_lock",
                 lambda: waits_on_futex(pid, results[1]), scenario=s)
    # The watcher waits in poll before the signal, so its ending (one unexport)
    # is all that stands between the signal and the handler's exception.
    wait_blocked(board, LINE, after=t0, scenario=s)
    sent = time.monotonic()
    s.proc.send_signal(signal.SIGINT)
    if block == SWALLOW:
        s.wait_results(3)
    if second:
        s.proc.send_signal(signal.SIGINT)
    out = s.finish(timeout=20, expect_status=1)
    took = time.monotonic() - sent
    assert "KeyboardInterrupt" not in out.stderr
    assert not os.path.exists(data + ".finally")
    # A second SIGINT ends the process at once; without one, the grace of
    # three seconds runs out first. (The upper bound of the first case only
    # has to stay below that grace.)
    if second:
        assert took < 2.5, took
    else:
        assert 2.5 < took < 15, took


def test_sigint_after_an_import_outside_the_main_thread(gpio_board, scenario):
    # The interpreter takes SIGINT handlers only in the main thread: pinbus
    # then ends the process at once on SIGINT, with status 1 all the same.
    s = scenario(gpio_board, """
        import threading
        t = threading.Thread(target=lambda: __import__("pinbus"))
        t.start()
        t.join()
        emit("ready")
        time.sleep(60)
        emit("slept")
    """)
    s.wait_results(1)
    s.proc.send_signal(signal.SIGINT)
    out = s.finish(timeout=20, expect_status=1)
    assert out.results == ["ready"]
    assert "KeyboardInterrupt" not in out.stderr


def test_watcher_on_a_line_not_exported(gpio_board, scenario):
    s = scenario(gpio_board, """
        import pinbus
        emit(pinbus.wait_interrupt("37", "3"))
        go()
    """)
    s.wait_stdout("Failed to unexport gpio\r\n")
    gpio.finish_without_value_file(s)


def test_interpreter_exit_while_edges_flow(gpio_board, scenario):
    # Every edge is a run of its own and calls back; the interpreter shuts
    # down under the watchers, which must neither crash nor hang it.
    board = gpio_board
    s = start_watching(board, scenario, RECORDING + """
        for _ in range(3):
            pinbus.wait_interrupt("37", "1")
        def again(data):
            pinbus.set_collect_flag()
        pinbus.set_callback(again)
        pinbus.set_collect_flag()
        go()
        emit("bye")
    """, watchers=3)
    gpio.exit_while_edges_flow(board, s, LINE)
