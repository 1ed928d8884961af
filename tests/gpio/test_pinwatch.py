"""pinwatch on the simulated board: the GPIO type, line preparation, callbacks
on every edge, several watchers, and watchers that outlive their object."""

import re
import textwrap
import time

import pytest

from support import gpio, paths
from support.scripts import BoardScript
from support.env import module_argv, module_env
from support.gpio import (PRELUDE, UNEXPORTABLE_EDGE_MESSAGES, break_line,
                          check_raised_after_messages, drive_edges, oplog, reads_of,
                          value_file, wait_unexported, writes)

LINE = 53
PIN = str(LINE)

# Callbacks that record what they get; the script hands `calls` back.
RECORDER = """
        import pinwatch
        calls = []
        def record(value):
            calls.append(["a", type(value).__name__, value])
        def other(value):
            calls.append(["b", type(value).__name__, value])
"""

PREPARE = [("unexport", PIN, "EINVAL"), ("export", PIN, None),
           (f"gpio{PIN}/direction", "in", None), (f"gpio{PIN}/edge", "both", None)]


def start_watching(board, scenario, body, watchers=1, line=LINE):
    """Starts a scenario and returns it once its watchers wait on line."""
    return gpio.start_watching(board, scenario, RECORDER + body, line, watchers)


def levels(edges):
    """The value texts after each edge of a line that starts low."""
    return ["1\n" if i % 2 == 0 else "0\n" for i in range(edges)]


def test_type_surface_and_errors(gpio_board, scenario):
    out = scenario(gpio_board, """
        import inspect, pinwatch, pydoc
        G = pinwatch.GPIO
        first = lambda doc: doc.split("\\n")[0]
        text = pydoc.render_doc(pinwatch, renderer=pydoc.plaintext)
        emit({
            "name": G.__name__, "module": G.__module__, "doc": first(G.__doc__),
            "version": pinwatch.__version__,
            "repr": repr(G.__new__(G)).split(" object at ")[0],
            "signatures": [str(inspect.signature(f)) for f in (G, G.init, G.wait_interrupt)],
            "help": [n for n in ("init(self, pin, edge, callback, /)", "wait_interrupt(self, /)",
                                 "Raises TypeError", "Raises RuntimeError") if n in text],
            "methods": [first(G.init.__doc__), first(G.wait_interrupt.__doc__)],
            "module_names": sorted(n for n in dir(pinwatch) if not n.startswith("__")),
            "subclass": error_of(type, "Sub", (G,), {}),
            "too_few": error_of(G, "53"),
            "not_text": error_of(G, 53, "both", None),
            "uninitialised": error_of(G.__new__(G).wait_interrupt),
            "wait_args": error_of(G.__new__(G).wait_interrupt, 1),
        })
    """).finish()
    assert out.result == {
        "name": "fpio", "module": "pinwatch", "doc": "GPIO objects",
        "version": paths.project_version(),
        "repr": "<pinwatch.fpio",
        "signatures": ["(pin, edge, callback, /)", "(self, pin, edge, callback, /)", "(self, /)"],
        # help(pinwatch) shows the type, its methods and what they raise.
        "help": ["init(self, pin, edge, callback, /)", "wait_interrupt(self, /)",
                 "Raises TypeError", "Raises RuntimeError"],
        "methods": ["Initialize GPIO with pin, edge mode, and callback", "Wait for an interrupt"],
        # The type's methods are not functions of the module.
        "module_names": ["GPIO"],
        "subclass": ["TypeError", "type 'pinwatch.fpio' is not an acceptable base type"],
        "too_few": ["TypeError", "function takes exactly 3 arguments (1 given)"],
        "not_text": ["TypeError", "argument 1 must be str, not int"],
        "uninitialised": ["RuntimeError", "GPIO object is not initialized"],
        "wait_args": ["TypeError", "fpio.wait_interrupt() takes no arguments (1 given)"],
    }
    # Nothing touched a line.
    assert writes(gpio_board) == []


@pytest.mark.parametrize("callback, error", [
    ("None", None), ("record", None), ("5", ["TypeError", "Parameter must be callable"]),
])
def test_construction_prepares_the_line(gpio_board, scenario, callback, error):
    board = gpio_board
    out = scenario(board, RECORDER + f"""
        emit(error_of(pinwatch.GPIO, "53", "both", {callback}))
    """).finish()
    assert out.result == error
    # Also a refused callback leaves the line exported, as input, with its edge.
    assert writes(board) == PREPARE
    state = board.gpio.state(LINE)
    assert (state["exported"], state["direction"], state["edge"]) == (True, "in", "both")
    assert out.stdout.startswith("Failed to unexport gpio\r\n")


# A step that cannot be done: every step still runs and prints its own
# message, and then construction (or "init") raises OSError with the errno
# and file of the first one that failed, before the callback is looked at.
# The first unexport, of a line that was not exported, is no failure.
@pytest.mark.parametrize("call, fault, errno_name, file, messages", [
    ('pinwatch.GPIO("53", "sideways", record)', None, "EINVAL", "gpio53/edge",
     "Failed to set edge\r\n"),
    ('pinwatch.GPIO("53", "sideways", 5)', None, "EINVAL", "gpio53/edge",
     "Failed to set edge\r\n"),
    # A line that cannot interrupt has no edge file.
    ('pinwatch.GPIO("53", "both", None)', "noirq", "ENOENT", "gpio53/edge",
     "Failed to open gpio edge for writing\r\n"),
    ('pinwatch.GPIO("53", "both", record)', "claimed", "EBUSY", "export",
     UNEXPORTABLE_EDGE_MESSAGES),
    ('pinwatch.GPIO.__new__(pinwatch.GPIO).init("53", "both", record)', "claimed", "EBUSY",
     "export", UNEXPORTABLE_EDGE_MESSAGES),
    # A line the kernel does not have.
    ('pinwatch.GPIO("999", "both", record)', None, "EINVAL", "export",
     UNEXPORTABLE_EDGE_MESSAGES),
])
def test_failed_preparation_raises_after_the_messages(gpio_board, scenario, call, fault,
                                                      errno_name, file, messages):
    board = gpio_board
    break_line(board, LINE, fault)
    out = scenario(board, RECORDER + f"""
        emit(os_error_of(lambda: {call}))
    """).finish()
    check_raised_after_messages(out, errno_name, file, messages)


@pytest.mark.parametrize("callback, watchers", [("record", 1), ("record", 2), ("None", 1)],
                         ids=["one", "two-watchers", "no-callback"])
def test_callback_on_every_edge(gpio_board, scenario, callback, watchers):
    board = gpio_board
    s = start_watching(board, scenario, f"""
        g = pinwatch.GPIO("53", "both", {callback})
        for _ in range({watchers}):
            g.wait_interrupt()
        go()
        emit(calls)
    """, watchers=watchers)
    t0 = time.time()
    drive_edges(board, LINE, 4, watchers=watchers, scenario=s)
    s.send()
    out = s.finish()
    expected = [] if callback == "None" else [
        ["a", "str", v] for v in levels(4) for _ in range(watchers)]
    assert out.result == expected
    # Every watcher read every edge.
    assert reads_of(board, LINE, after=t0) == 4 * watchers
    assert out.stdout.count("enter isr threading\r\n") == watchers
    assert out.stderr == ""


@pytest.mark.kernel
def test_a_watcher_keeps_its_thread_state_across_callbacks(gpio_board, scenario):
    # One Python thread state for the watcher's life: what a callback keeps
    # in a threading.local is still there at the next edge.
    board = gpio_board
    s = start_watching(board, scenario, gpio.LOCAL_COUNTER + """
        g = pinwatch.GPIO("53", "both", count_in_local)
        g.wait_interrupt()
        go()
        emit(seen)
    """)
    drive_edges(board, LINE, 3, scenario=s)
    s.send()
    assert s.finish().result == [1, 2, 3]


@pytest.mark.kernel
def test_raising_callback_is_reported_without_line_end(gpio_board, scenario):
    board = gpio_board
    s = start_watching(board, scenario, """
        def fails(value):
            raise ValueError(value)
        g = pinwatch.GPIO("53", "both", fails)
        g.wait_interrupt()
        go()
        emit("done")
    """)
    drive_edges(board, LINE, 3, scenario=s)
    s.send()
    out = s.finish()
    # Once per edge, each continuing the line of the one before; the watcher
    # kept waiting after each.
    assert "enter isr threading\r\ncallback failed!callback failed!callback failed!RESULT" in out.stdout
    assert "Traceback" not in out.stderr


def test_init_ends_the_watchers_and_starts_afresh(gpio_board, scenario):
    board = gpio_board
    s = start_watching(board, scenario, """
        g = pinwatch.GPIO("53", "both", record)
        g.wait_interrupt()
        g.wait_interrupt()
        go()
        emit(g.init("53", "both", other))
        go()
        g.wait_interrupt()
        go()
        # Pointed at another line: the watcher on this one ends and
        # unexports it.
        g.init("54", "both", record)
        emit("moved")
        go()
        emit(calls)
    """, watchers=2)
    again = time.time()
    s.send()
    assert s.wait_results(1) == [None]
    # Both watchers end at once, on the quiet line. The line stays the
    # object's: exported, an input with its edge, unexported only by init
    # itself, never after it by the ending watchers.
    gpio.wait_for("the old watchers' closes",
                  lambda: len(oplog(board, again, value_file(LINE), "close")) == 2, scenario=s)
    assert oplog(board, again, value_file(LINE), "read") == []
    assert writes(board, again) == [("unexport", PIN, None)] + PREPARE[1:]
    state = board.gpio.state(LINE)
    assert (state["exported"], state["direction"], state["edge"]) == (True, "in", "both")

    t1 = time.time()
    s.send()
    gpio.wait_blocked(board, LINE, after=t1, scenario=s)
    drive_edges(board, LINE, 1, scenario=s)
    moved = time.time()
    s.send()
    assert s.wait_results(2)[1] == "moved"
    gpio.watchers_end_without_an_edge(board, LINE, moved, s)
    assert board.gpio.state(54)["exported"]
    s.send()
    out = s.finish()
    # Only the watcher started after the first init called, with its callback.
    assert out.results[-1] == [["b", "str", "1\n"]]
    assert out.stderr == ""


@pytest.mark.parametrize("watchers", [1, 2])
def test_destroyed_object_watchers_end_at_once(gpio_board, scenario, watchers):
    board = gpio_board
    s = start_watching(board, scenario, f"""
        g = pinwatch.GPIO("53", "both", record)
        for _ in range({watchers}):
            g.wait_interrupt()
        go()
        del g
        emit("deleted")
        go()
        emit(calls)
    """, watchers=watchers)
    deleted = time.time()
    s.send()
    s.wait_results(1)
    # The line stays quiet: the destruction alone wakes every watcher.
    gpio.watchers_end_without_an_edge(board, LINE, deleted, s, watchers)
    s.send()
    out = s.finish()
    assert out.results[-1] == []
    # The first watcher to end unexports the line; a second one's unexport
    # is refused (printed only).
    assert [w for w in writes(board, deleted) if w[0] == "unexport"] == \
        [("unexport", PIN, None)] + [("unexport", PIN, "EINVAL")] * (watchers - 1)
    assert out.stderr == ""


@pytest.mark.fuse_only("fault injection")
def test_watcher_ends_on_a_failed_read(gpio_board, scenario):
    board = gpio_board
    s = start_watching(board, scenario, """
        g = pinwatch.GPIO("53", "both", record)
        g.wait_interrupt()
        go()
        emit(calls)
    """)
    board.gpio.fail_reads(LINE, 1, "EIO")
    board.gpio.edge_train(LINE, 1, 1)
    wait_unexported(board, LINE, scenario=s)
    s.send()
    out = s.finish()
    assert out.result == []
    assert out.stderr == "Failed to read GPIO value: Input/output error\n"


def test_watcher_on_a_line_not_exported(gpio_board, scenario):
    board = gpio_board
    # A line that cannot be exported (held by a driver) has no value file.
    board.gpio.set_claimed(LINE, True)
    s = scenario(board, """
        import pinwatch
        g = pinwatch.GPIO.__new__(pinwatch.GPIO)
        try:
            g.init("53", "both", None)
        except OSError:
            pass  # refused; the object keeps the line's pin text
        emit(g.wait_interrupt())
        go()
    """)
    s.wait_results(1)
    s.wait_stdout("Failed to unexport gpio\r\n", count=2)
    gpio.finish_without_value_file(s)


def test_interpreter_exit_while_edges_flow(gpio_board, scenario):
    # Callbacks on every edge while the interpreter shuts down under the
    # watchers: neither a crash nor a hang.
    board = gpio_board
    s = start_watching(board, scenario, """
        g = pinwatch.GPIO("53", "both", record)
        for _ in range(3):
            g.wait_interrupt()
        go()
        emit("bye")
    """, watchers=3)
    gpio.exit_while_edges_flow(board, s, LINE)


def test_each_message_line_is_one_write(gpio_board, start_script, tmp_path):
    # The script's own output shares stdout with the watchers' messages; a
    # line written in two pieces lets another thread's line land inside it.
    board = gpio_board
    board.gpio.set_claimed(LINE, True)
    trace = tmp_path / "writes"

    def launch(board, script, **kw):
        # -ff: a file per thread, so no call is split into "unfinished" halves.
        argv = ["strace", "-ff", "-qq", "-e", "trace=write", "-e", "signal=none",
                "-s", "256", "-o", str(trace), *module_argv("plain", script)]
        # Under ptrace LeakSanitizer cannot work (the sanitized rerun).
        return BoardScript(board, argv, module_env("plain", ("gpio",), leaks=False))

    s = start_script(board, PRELUDE + textwrap.dedent("""
        import os, pinbus, pinwatch
        g = pinwatch.GPIO.__new__(pinwatch.GPIO)
        try:
            g.init("53", "both", None)
        except OSError:
            pass  # refused; the object keeps the line's pin text
        g.wait_interrupt()
        pinbus.wait_interrupt("53", "1")
        while len(os.listdir("/proc/self/task")) > 1:
            time.sleep(0.01)
        emit("watchers ended")
    """), launch=launch)
    out = s.finish(timeout=60)
    assert out.results == ["watchers ended"]
    assert out.stdout.count("Failed to unexport gpio\r\n") >= 2
    stdout_writes = [line for part in tmp_path.glob("writes.*")
                     for line in part.read_text().splitlines()
                     if line.startswith("write(1, ")]
    assert stdout_writes
    split = [w for w in stdout_writes if not re.search(r'\\n", \d+\) += \d+$', w)]
    assert split == []
