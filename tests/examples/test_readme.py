"""The README's board examples, run as they stand: every line of the output
shown under a `boardsim run` command is a line the command prints (numbers
and board ids aside). The C modules and Python write to one pipe through
separate buffers, so the lines are matched without their order."""

import collections
import os
import re
import subprocess

import pytest

from support import paths

README = os.path.join(paths.REPO, "README.md")
RUN_TIMEOUT = 180       # seconds; a board starts and an example runs
WATCHER_START = 60      # seconds an example's watcher has to start
# What the GPIO examples print once they are ready for edges.
READY_LINES = ("capturing", "watching line")
WAIT_FOR_WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wait_for_watcher.py")


def examples():
    """(command, expected lines) for each `sim/bin/boardsim run` block that
    is followed by a block of its output."""
    with open(README) as f:
        paragraphs = re.split(r"\n\s*\n", f.read())
    found = []
    for text, after in zip(paragraphs, paragraphs[1:]):
        if not text.startswith("    sim/bin/boardsim run"):
            continue
        if not after.startswith("    ") or after.lstrip().startswith("sim/bin/"):
            continue
        command = "\n".join(line[4:] for line in text.splitlines())
        lines = [line[4:] for line in after.splitlines()]
        if "..." in lines:
            lines = lines[:lines.index("...")]
        found.append(pytest.param(command, lines, id=command.split("examples/")[-1].split()[0]))
    return found


def shape(line):
    """A line with its board ids and numbers made alike."""
    line = re.sub(r"\bbs[0-9a-f]{6,}\b", "ID", line)
    return re.sub(r"[0-9]+(\.[0-9]+)*", "N", line.rstrip("\r"))


@pytest.mark.parametrize("command, expected", examples())
def test_readme_output_is_what_the_command_prints(command, expected, tmp_path):
    # The README's relative paths, from a directory of the test's own (the
    # railmeter example writes its PNG there).
    for name, target in (("sim", paths.SIM_DIR), ("examples", os.path.join(paths.REPO, "examples")),
                         ("build", paths.BUILD_DIR), ("station", os.path.join(paths.REPO, "station"))):
        os.symlink(target, tmp_path / name)
    env = dict(os.environ, MPLCONFIGDIR=str(tmp_path / "matplotlib"))
    # The README's GPIO examples give the watcher one second to start, then
    # drive their edges 20 ms apart whatever the example does. Beside the
    # whole suite a start can take longer than that second, and a watcher's
    # thread can be kept off the CPUs longer than 20 ms between its wake-up
    # and its read: an edge before the example is ready is missed, two edges
    # in that gap come to it as one, as on the board. Here the edges start
    # once the example has said it is ready (its output goes to a file for
    # that) and its watcher waits, and each edge waits until the one before
    # has been read.
    output = tmp_path / "stdout"
    ready = next((p for p in READY_LINES if any(line.startswith(p) for line in expected)), "")
    command = re.sub(r"\(sleep 1; (sim/bin/boardsim ctl gpio train (\d+) \d+ \d+)\)",
                     lambda m: f"(/usr/bin/python3 {WAIT_FOR_WATCHER} {m[2]} {WATCHER_START} "
                               f'{output} "{ready}" && '
                               f"{m[1]} handshake=1 stall_ms={WATCHER_START * 1000})", command)
    with open(output, "w") as stdout:
        done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, stdout=stdout,
                              stderr=subprocess.PIPE, text=True, timeout=RUN_TIMEOUT)
    done.stdout = output.read_text()
    assert done.returncode == 0, done.stderr
    printed = collections.Counter(shape(line) for line in
                                  done.stderr.splitlines() + done.stdout.splitlines())
    missing = collections.Counter(shape(line) for line in expected) - printed
    assert not missing, (missing, done.stdout, done.stderr)
