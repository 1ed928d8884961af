"""Boards never outlive their owner: after a SIGKILL of the process that made
them, the daemon ends by itself, and `boardsim gc` (or the next `boardsim
run`) removes the rest, while a live board of another process stays."""

import json
import os
import subprocess
import textwrap

import pytest

from boardsim import Board, state
from boardsim.kernel_board import default_kernel_dir
from support import paths
from support.builds import missing
from support.sim import PY, RUN_TIMEOUT, alive, netns_names, wait_until


def boardsim(*args):
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR)
    env.pop("BOARDSIM_ID", None)
    return subprocess.run([paths.BOARDSIM, *args], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, env=env)


def registry(board_id):
    with open(f"/run/boardsim/{board_id}/board.json") as f:
        return json.load(f)


def said_removed(text, ids, owner):
    """Every board of ours that this sweep removed is named with its owner
    and what went. (Any sweep removes them, and those of the tests running
    beside this one sweep too, so the board may have gone before.)"""
    for line in text.splitlines():
        for board_id in ids:
            if f" {board_id} " in line:
                prefix = f"boardsim: removed {board_id} of dead owner {owner}: "
                assert line.startswith(prefix), line
                assert line.endswith(f", /run/boardsim/{board_id}"), line


# Owners that die by SIGKILL once their boards are up; each writes the ids of
# its boards (and of the line, where there is one) to the file given.
OWNERS = {
    "boardsim run": lambda out: [paths.BOARDSIM, "run", "--", "sh", "-c",
                                 f"echo $BOARDSIM_ID > {out}.new; mv {out}.new {out}; sleep 1000"],
    "boardsim line": lambda out: [paths.BOARDSIM, "line", "2", "--no-i2c", "--", "sh", "-c",
                                  f"echo $BOARDSIM_BOARDS > {out}.new; mv {out}.new {out}; "
                                  "sleep 1000"],
    # As a pytest worker does: a board made on a thread of its own.
    "a test process": lambda out: [PY, "-c", textwrap.dedent(f"""
        import os, threading, time
        from boardsim import Board
        made = []
        t = threading.Thread(target=lambda: made.append(Board(i2c=False)))
        t.start(); t.join()
        made[0].popen(["sleep", "1000"])
        with open("{out}.new", "w") as f:
            f.write(made[0].id)
        os.rename("{out}.new", "{out}")
        time.sleep(1000)
    """)],
    # A board on a real kernel, whose virtual machine ends with its owner.
    "a kernel board's owner": lambda out: [PY, "-c", textwrap.dedent(f"""
        import os, time
        from boardsim.kernel_board import KernelBoard
        board = KernelBoard(i2c=False)
        with open("{out}.new", "w") as f:
            f.write(board.id)
        os.rename("{out}.new", "{out}")
        time.sleep(1000)
    """)],
}


def helper_pid(record):
    return record.get("daemon_pid") or record["qemu_pid"]


@pytest.mark.parametrize("owner", sorted(OWNERS))
def test_nothing_remains_of_a_killed_owner(owner, tmp_path, make_board):
    if "kernel" in owner:
        kernel = default_kernel_dir("x86_64")
        if not os.path.exists(os.path.join(kernel, "initramfs.cpio.gz")):
            missing("BUILD_KERNEL_DIR", f"no board kernel in {kernel} (make kernels)")
    out = tmp_path / "ids"
    env = dict(os.environ, BUILD_DIR=paths.BUILD_DIR,
               PYTHONPATH=os.path.join(paths.REPO, "sim"))
    env.pop("BOARDSIM_ID", None)
    # A board of another, live owner: this test process.
    live = make_board(i2c=False)
    proc = subprocess.Popen(OWNERS[owner](out), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(out.exists, timeout=180), f"{owner} did not start its boards"
        ids = out.read_text().split()
        records = [registry(i) for i in ids]
        # Also a board made on a thread that has ended keeps its daemon.
        assert all(alive(helper_pid(r)) for r in records)
    finally:
        proc.kill()
        proc.wait(timeout=RUN_TIMEOUT)
    # The daemons end with their owner, without anyone's help.
    for record in records:
        assert wait_until(lambda: not alive(helper_pid(record))), record
    # (A sweep of a test beside this one may remove the rest first.)
    names = {r[key] for r in records for key in ("board_netns", "station_netns") if key in r}
    r = boardsim("gc")
    assert r.returncode == 0, r.stderr
    for board_id in ids:
        assert not os.path.exists(f"/run/boardsim/{board_id}")
    assert not names & netns_names()
    said_removed(r.stdout, ids, proc.pid)
    # The live board is untouched and works.
    assert live.run(["true"], timeout=RUN_TIMEOUT).returncode == 0
    assert live.ctl("sim", "ping") == ""


def test_the_next_run_sweeps_first(tmp_path):
    out = tmp_path / "ids"
    proc = subprocess.Popen(OWNERS["boardsim run"](out), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, BUILD_DIR=paths.BUILD_DIR))
    try:
        assert wait_until(out.exists)
        board_id = out.read_text().strip()
    finally:
        proc.kill()
        proc.wait(timeout=RUN_TIMEOUT)
    r = boardsim("run", "--no-eth0", "--", "true")
    assert r.returncode == 0, r.stderr
    # The banner stays the first line of standard error; the sweep's report
    # goes to its log.
    assert r.stderr.startswith("boardsim: board bs") and "removed" not in r.stderr
    with open("/run/boardsim/sweep.log") as f:
        logged = [line.split(" ", 1)[1] for line in f.read().splitlines()]
    said_removed("\n".join(logged), [board_id], proc.pid)
    assert not os.path.exists(f"/run/boardsim/{board_id}")
    assert not {board_id + "-b", board_id + "-s"} & netns_names()


def test_a_board_being_set_up_is_left_alone(tmp_path):
    # A state directory whose owner has not written its record yet belongs
    # to a board on its way up.
    with Board(i2c=False, eth0=False) as board:
        os.unlink(os.path.join(board.state_dir, "owner"))
        os.unlink(os.path.join(board.state_dir, "board.json"))
        r = boardsim("gc")
        assert board.id not in r.stdout
        assert board.run(["true"], timeout=RUN_TIMEOUT).returncode == 0


def test_a_process_is_alive_until_it_dies():
    proc = subprocess.Popen(["sleep", "100"])
    try:
        started = state.start_time(proc.pid)
        assert state.process_alive(proc.pid, started)
        assert not state.process_alive(proc.pid, started + 1)   # the pid of another
        proc.kill()
        # Dead but not yet reaped: a zombie owns nothing any more.
        assert wait_until(lambda: not state.process_alive(proc.pid, started))
    finally:
        proc.kill()
        proc.wait(timeout=RUN_TIMEOUT)
    assert not state.process_alive(proc.pid)
