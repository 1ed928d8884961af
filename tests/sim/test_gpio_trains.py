"""Edge trains of the simulated GPIO lines: closed-loop trains paced by the
watchers' reads of the value file, the blocking wait for a train's end, and
device threads pinned to given CPUs. The watchers are python3-periphery's
sysfs GPIO class and plain poll/lseek/read."""

import json
import os
import select
import subprocess
import threading
import time

import pytest

from boardsim import Board, SimError

PYTHON = "/usr/bin/python3"
LINE = 12

# Exports a line with edge "both" through python3-periphery, then waits on
# poll(2) and reads the value after each wake-up, COUNT times; prints the
# values it read. periphery's read() seeks to 0 and reads the value file.
PERIPHERY_WATCHER = r"""
import json, sys, periphery
line, count = int(sys.argv[1]), int(sys.argv[2])
g = periphery.GPIO(line, "in")
g.edge = "both"
g.read()
print("ready", flush=True)
values = []
while len(values) < count:
    if not g.poll(20.0):
        break
    values.append(int(g.read()))
print(json.dumps(values), flush=True)
g.close()
"""

# Raw system calls: poll for POLLPRI, then read at the file's current offset
# (which stays at the end of the text after the first read): a read at the end
# of the file answers nothing, and still re-arms poll.
EOF_WATCHER = r"""
import json, os, select, sys
line, count = int(sys.argv[1]), int(sys.argv[2])
with open("/sys/class/gpio/export", "w") as f:
    f.write(str(line))
with open(f"/sys/class/gpio/gpio{line}/edge", "w") as f:
    f.write("both")
fd = os.open(f"/sys/class/gpio/gpio{line}/value", os.O_RDONLY)
os.read(fd, 8)
p = select.poll()
p.register(fd, select.POLLPRI | select.POLLERR)
print("ready", flush=True)
wakes = 0
while wakes < count and p.poll(20000):
    assert os.read(fd, 8) == b""
    wakes += 1
print(json.dumps(wakes), flush=True)
"""


def start_watcher(board, script, line, count):
    proc = board.popen([PYTHON, "-c", script, str(line), str(count)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    assert ready and proc.stdout.readline() == "ready\n", proc.stderr.read()
    return proc


def watcher_result(proc):
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    return json.loads(out)


@pytest.fixture
def board(make_board):
    return make_board(eth0=False, i2c=False)


@pytest.mark.parametrize("script", [PERIPHERY_WATCHER, EOF_WATCHER])
def test_a_closed_loop_train_waits_for_every_read(board, script):
    count = 2000
    watcher = start_watcher(board, script, LINE, count)
    board.gpio.edge_train(LINE, count, 1, handshake=1)
    status = board.gpio.wait_train(LINE, timeout=60, times=False)
    seen = watcher_result(watcher)
    assert (status["edges"], status["unread"], status["error"]) == (count, 0, "")
    if script is PERIPHERY_WATCHER:
        # Every edge seen on its own: the levels alternate, starting high.
        assert seen == [1 - k % 2 for k in range(count)]
    else:
        assert seen == count


def test_a_timer_paced_train_counts_the_edges_nobody_read(board):
    # A watcher that reads once and then sleeps: the first edge follows its
    # read, every later one finds the edge before it unread.
    watcher = board.popen([PYTHON, "-c", f"""
import os, sys, time
with open("/sys/class/gpio/export", "w") as f: f.write("{LINE}")
with open("/sys/class/gpio/gpio{LINE}/edge", "w") as f: f.write("both")
fd = os.open("/sys/class/gpio/gpio{LINE}/value", os.O_RDONLY)
os.read(fd, 8)
print("ready", flush=True)
sys.stdin.read()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline() == "ready\n"
    board.gpio.edge_train(LINE, 50, 100)
    status = board.gpio.wait_train(LINE, timeout=30, times=False)
    watcher.communicate("", timeout=30)
    assert (status["edges"], status["unread"]) == (50, 49)


def test_an_unread_edge_stalls_a_closed_loop_train(board):
    board.run(f"echo {LINE} > /sys/class/gpio/export; echo rising > /sys/class/gpio/gpio{LINE}/edge",
              check=True, timeout=30)
    board.gpio.edge_train(LINE, 10, 1, handshake=1, stall_ms=200)
    with pytest.raises(SimError, match="not read by 1 value file"):
        board.gpio.wait_train(LINE, timeout=30)
    status = board.gpio.train_status(LINE)
    # Rising only: the first toggle is the edge, the second waits for it.
    assert (status["edges"], len(status["times"]), status["done"]) == (1, 1, True)


def test_the_wait_blocks_only_its_own_request(board):
    started = time.monotonic()               # before the train, which may start at once
    board.gpio.edge_train(LINE, 5, 200_000)   # one second
    done = {}
    waiter = threading.Thread(target=lambda: done.update(status=board.gpio.wait_train(
        LINE, timeout=30, times=False)))
    t0 = time.monotonic()
    waiter.start()
    board.gpio.set_level(LINE + 1, 1)          # the board's own connection is free
    assert board.gpio.state(LINE + 1)["level"] == 1 and time.monotonic() - t0 < 0.5
    waiter.join(30)
    assert done["status"]["done"] and time.monotonic() - started >= 0.9
    board.gpio.edge_train(LINE, 3, 10_000_000)  # 30 s
    with pytest.raises(TimeoutError, match="still running"):
        board.gpio.wait_train(LINE, timeout=0.2)


def test_a_pending_wait_ends_when_the_board_closes(make_board):
    board = make_board(eth0=False, i2c=False)
    board.gpio.edge_train(LINE, 3, 10_000_000)
    errors = []

    def wait():
        try:
            board.gpio.wait_train(LINE, timeout=60)
        except SimError as e:
            errors.append(str(e))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    board.close()
    waiter.join(30)
    assert errors and time.monotonic() - t0 < 10


def _allowed_cpus(pid):
    """{thread id: Cpus_allowed_list} of a process."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for row in f:
                if row.startswith("Cpus_allowed_list:"):
                    found[tid] = row.split()[1]
    return found


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="pinning needs two CPUs to tell apart")
def test_device_threads_run_on_the_cpus_asked_for(make_board):
    cpu = max(os.sched_getaffinity(0))
    board = make_board(eth0=False, i2c=True, pin={"gpio": cpu, "i2c": [cpu]})
    daemon = int(board.ctl("sim", "pid"))
    before = list(_allowed_cpus(daemon).values()).count(str(cpu))
    assert before == 2                             # the GPIO and the I2C loop
    board.gpio.edge_train(LINE, 2, 10_000_000)    # its thread lives 20 s
    assert list(_allowed_cpus(daemon).values()).count(str(cpu)) == 3


def test_pinning_to_a_cpu_not_available_is_refused(make_board):
    missing = max(os.sched_getaffinity(0)) + 1
    with pytest.raises(SimError, match=f"CPU {missing} is not one this process may run on"):
        make_board(eth0=False, i2c=False, pin={"i2c": missing})
    with pytest.raises(SimError, match="cannot pin 'usb'"):
        Board(pin={"usb": 0})
