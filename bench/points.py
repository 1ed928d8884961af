"""One measured point of each figure, on a running simulated board.

Each function runs one implementation once and returns raw numbers; the
repeats, ladders and statistics are run.py's."""

import json
import subprocess
import time

from common import PY, WORKERS, Worker, module_env, pair_latencies

LINE = "17"            # the GPIO line every edge figure uses
QUIET_S = 0.1          # a watcher ends this long after its last edge
GRACE_S = 0.05         # after the train, before asking for results
INA226 = 0x40
PORT = 37774


def _drive_train(board, line, count, period_us):
    board.gpio.edge_train(int(line), count, period_us)
    return board.gpio.wait_train(int(line), timeout=count * period_us / 1e6 + 10.0)


def _edge_argv(impl, floors, worker, count, deadline):
    if impl == "floor":
        return [floors["gpio_poll"], LINE, str(count), str(int(deadline * 1000)),
                str(int(QUIET_S * 1000))]
    return [PY, str(WORKERS / worker), impl, LINE, str(count), str(deadline), str(QUIET_S)]


def _train_point(board, argv, env, count, period_us, parse):
    deadline = count * period_us / 1e6 + 10.0
    worker = Worker(board, argv, env=env)
    worker.wait_ready()
    edges = _drive_train(board, LINE, count, period_us)
    time.sleep(GRACE_S)
    stamps = parse(worker.dump(timeout=deadline + 10.0))
    return {"driven": len(edges), "stamped": len(stamps), "edges": edges, "stamps": stamps,
            "latency": pair_latencies(edges, stamps),
            "duration": count * period_us / 1e6}


def edge_point(board, impl, floors, count, period_us):
    """Edge capture: impl is floor | pinbus | pywatch | periphery."""
    deadline = count * period_us / 1e6 + 10.0
    argv = _edge_argv(impl, floors, "edges.py", count, deadline)
    env = module_env("gpio")

    def parse(text):
        if impl == "floor":
            return [float(v) for v in text.split()]
        return json.loads(text)

    return _train_point(board, argv, env, count, period_us, parse)


def callback_point(board, impl, count, period_us):
    """Callbacks: impl is benchgil (floor) | pinwatch | periphery."""
    deadline = count * period_us / 1e6 + 10.0
    argv = [PY, str(WORKERS / "callbacks.py"), impl, LINE, str(count), str(deadline), str(QUIET_S)]
    return _train_point(board, argv, module_env("gpio"), count, period_us, json.loads)


def sample_point(board, impl, floors, interval_us, count, slack_ns=None, cpu=3):
    """Sampling: impl is floor | railmeter | smbus2.  Returns the start
    stamps of the samples and, for the floor, every request's round trip."""
    deadline = count * max(interval_us, 200) / 1e6 * 3 + 20.0
    if impl == "floor":
        argv = [floors["i2c_rdwr"], hex(INA226), str(interval_us), str(count),
                str(-1 if slack_ns is None else slack_ns), str(cpu)]
    else:
        argv = [PY, str(WORKERS / "sampling.py"), impl, hex(INA226), str(interval_us),
                str(count), str(deadline)]
    proc = board.run(argv, env=module_env("railmeter"), capture_output=True, text=True,
                     timeout=deadline + 20.0)
    if proc.returncode != 0:
        raise RuntimeError(f"{impl} sampling: exit {proc.returncode}: {proc.stderr[-2000:]}")
    lines = proc.stdout.splitlines()
    if lines[0] != "ready":
        raise RuntimeError(f"{impl} sampling: unexpected output {lines[:3]}")
    if impl == "floor":
        rows = [r.split() for r in lines[1:]]
        return {"t": [float(r[0]) for r in rows], "rtt": [int(r[1]) / 1e9 for r in rows],
                "note": None}
    return json.loads(lines[1])


def memory_point(board, impl, count, budget_s):
    """Resident memory of a run of up to COUNT back-to-back samples, as many
    as fit in about BUDGET_S (and, for railmeter, the cost of get_data over
    them)."""
    deadline = budget_s
    argv = [PY, str(WORKERS / "sampling.py"), impl, hex(INA226), "0", str(count),
            str(deadline), "memory"]
    proc = board.run(argv, env=module_env("railmeter"), capture_output=True, text=True,
                     timeout=deadline * 3 + 60.0)
    if proc.returncode != 0:
        raise RuntimeError(f"{impl} memory: exit {proc.returncode}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.splitlines()[1])


def service_point(board, service_argv, client, text, count, stop=True):
    """Provisioning: start SERVICE in the board, run COUNT round trips of
    TEXT over one connection from the station, stop the service with
    "exit".  Returns the total time and every round trip."""
    # The service's messages go to /dev/null: a quiet console, the same
    # for every service measured.
    proc = board.popen(service_argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        argv = [client, board.board_ip, str(PORT), str(count), text] + (["exit"] if stop else [])
        done = board.station_run(argv, capture_output=True, text=True, timeout=count * 0.01 + 30)
        if done.returncode != 0:
            raise RuntimeError(f"client: exit {done.returncode}: {done.stderr[-2000:]}")
        head, *rows = done.stdout.split("\n")
        total_ns, not_ok = map(int, head.split())
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
    return {"total": total_ns / 1e9, "not_ok": not_ok, "count": count,
            "rtt": [int(r) / 1e9 for r in rows if r]}


def eeprom_write_cost(board, floors, count, field_len, pause_us=0):
    done = board.run([floors["eeprom_write"], str(count), str(field_len), str(int(pause_us))],
                     capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"eeprom_write: exit {done.returncode}: {done.stderr[-2000:]}")
    return [int(v) / 1e9 for v in done.stdout.split()]
