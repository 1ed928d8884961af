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
RUN_TIMEOUT = 120       # seconds; a board starts and an example runs
WATCHER_START = 10      # seconds an example's watcher has to start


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
    # The README's GPIO examples give the watcher one second to start before
    # the edges come; beside the whole suite a start can take longer, and an
    # edge before it would be missed, so the edges wait longer here.
    command = command.replace("(sleep 1;", f"(sleep {WATCHER_START};")
    done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    printed = collections.Counter(shape(line) for line in
                                  done.stderr.splitlines() + done.stdout.splitlines())
    missing = collections.Counter(shape(line) for line in expected) - printed
    assert not missing, (missing, done.stdout, done.stderr)
