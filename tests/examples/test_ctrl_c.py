"""Ctrl-C on an example run through `boardsim run`: the interrupt reaches the
script (as a terminal's ^C reaches its whole foreground group), the script
ends as it says it does, and the shell around it goes on to print the
status, on a board that stayed up for it."""

import os
import select
import signal
import subprocess
import time

import pytest

from support import paths
from support.builds import require_module
from support.env import PYTHON, module_env

EXAMPLES = os.path.join(paths.REPO, "examples")
T = 60


def run_until(line, ready, env):
    """`boardsim run -- bash -c line`, sent SIGINT once ready has appeared on
    its output: (status, stdout, stderr)."""
    cli = subprocess.Popen([paths.BOARDSIM, "run", "--", "bash", "-c", line], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        seen = ""
        deadline = time.monotonic() + T
        while ready not in seen and time.monotonic() < deadline:
            if select.select([cli.stdout], [], [], 1)[0]:
                got = cli.stdout.readline()
                assert got, f"no {ready!r} line: {seen!r}"
                seen += got
        assert ready in seen, seen
        time.sleep(0.2)  # into the wait the script sits in
        cli.send_signal(signal.SIGINT)
        out, err = cli.communicate(timeout=T)
    finally:
        cli.kill()
        cli.wait(timeout=T)
    return cli.returncode, seen + out, err


def board_env():
    env = dict(os.environ, **module_env("plain", ("gpio",)), BUILD_DIR=paths.BUILD_DIR)
    env.pop("BOARDSIM_ID", None)
    return env


@pytest.mark.parametrize("script,args,ready,status,message", [
    # Importing pinbus replaces Ctrl-C handling: the script ends with status 1.
    ("pinbus_capture.py", "17 5", "capturing 5 edges", 1, ""),
    # pinwatch leaves ^C to Python, and the example catches it.
    ("pinwatch_callback.py", "18 --count 5", "watching line 18", 130,
     "interrupted after 0 of 5 edges"),
])
def test_ctrl_c_through_boardsim_run(script, args, ready, status, message):
    require_module("plain", "gpio", script.split("_")[0])
    # bash, as at a terminal, waits for the script that handled the ^C and
    # goes on.
    line = f"{PYTHON} {os.path.join(EXAMPLES, script)} {args}; echo rc=$?"
    returncode, out, err = run_until(line, ready, board_env())
    assert returncode == 0, err
    assert f"rc={status}" in out.splitlines(), out
    assert "Traceback" not in err, err
    assert message in err


# pinbus ends the script on SIGINT through the interpreter.
WITH_FINALLY = """
import time, pinbus
try:
    print("waiting", flush=True)
    time.sleep(100)
finally:
    print("finally ran", flush=True)
"""


def test_pinbus_ctrl_c_runs_finally_blocks_through_boardsim_run():
    require_module("plain", "gpio", "pinbus")
    line = f"{PYTHON} -c '{WITH_FINALLY}'; echo rc=$?"
    returncode, out, err = run_until(line, "waiting", board_env())
    assert returncode == 0, err
    assert out.splitlines()[-2:] == ["finally ran", "rc=1"], (out, err)
