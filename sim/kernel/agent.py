"""The board's agent: runs in the virtual machine (in the chroot the board's
init made) and serves the host's requests on a TCP port of its private link:
commands to run, and the functions of the board's control (GPIO levels and
edge trains through gpio-sim, the I2C module's controls, the clock).
"""

import glob
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vmproto import recv_frame, send_frame  # noqa: E402

I2C_CTL = "/sys/kernel/boardsim_i2c"
LINES_PER_CHIP = 32

_pull_dirs = {}
_trains = {}
_trains_lock = threading.Lock()


def _chip_dirs():
    """Base of each gpio-sim chip -> its device directory."""
    if not _pull_dirs:
        # One bank per gpio-sim device: its legacy sysfs chip (gpio/gpiochipBASE)
        # and its gpiolib device (gpiochipN, holding sim_gpioK) sit side by side.
        for legacy in glob.glob("/sys/devices/platform/gpio-sim.*/gpio/gpiochip*"):
            with open(os.path.join(legacy, "base")) as f:
                base = int(f.read())
            device = os.path.dirname(os.path.dirname(legacy))
            _pull_dirs[base] = glob.glob(os.path.join(device, "gpiochip[0-9]*"))[0]
    return _pull_dirs


def _pull_path(line):
    chip = _chip_dirs().get(line - line % LINES_PER_CHIP)
    if chip is None or line < 0:
        raise ValueError(f"no GPIO line {line}")
    return os.path.join(chip, f"sim_gpio{line % LINES_PER_CHIP}", "pull")


def _is_output(line):
    try:
        with open(f"/sys/class/gpio/gpio{line}/direction") as f:
            return f.read().strip() == "out"
    except OSError:
        return False


def fn_pull(line, level):
    """Drives an input line; returns the time just before the edge, so that
    whatever the edge wakes comes after it."""
    if _is_output(line):
        raise ValueError(f"line {line} is an output")
    with open(_pull_path(line), "w") as f:
        t = time.time()
        f.write("pull-up" if level else "pull-down")
    return t


def fn_level(line):
    with open(os.path.join(os.path.dirname(_pull_path(line)), "value")) as f:
        return int(f.read())


def fn_state(line):
    base = f"/sys/class/gpio/gpio{line}"

    def read(name, default):
        try:
            with open(os.path.join(base, name)) as f:
                return f.read().strip()
        except OSError:
            return default

    exported = os.path.isdir(base)
    return {"exported": exported, "direction": read("direction", "in"),
            "edge": read("edge", "none"), "active_low": int(read("active_low", "0")),
            "value": int(read("value", str(fn_level(line)))), "level": fn_level(line),
            "can_irq": True, "claimed": False}


# System calls a watcher blocks in (x86_64 and arm64 numbers, and the
# armhf ones of compat tasks).
_WAIT_CALLS = {"x86_64": {7, 23, 232, 270, 271, 281},
               "aarch64": {72, 73, 22}}
_COMPAT_WAIT_CALLS = {142, 168, 252, 335, 336, 346, 413, 414}


def fn_pollers(line):
    """The threads that have line's value file open: [tid, voluntary context
    switches, whether it sleeps in a poll-like system call now]. A thread
    that was seen sleeping and later sleeps in such a call again with more
    switches has woken in between."""
    target = os.path.realpath(f"/sys/class/gpio/gpio{line}/value")
    wait_calls = _WAIT_CALLS.get(os.uname().machine, set()) | _COMPAT_WAIT_CALLS
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if not any(os.readlink(f"/proc/{pid}/fd/{fd}") == target for fd in fds):
                continue
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            task = f"/proc/{pid}/task/{tid}"
            try:
                with open(f"{task}/syscall") as f:
                    call = f.read().split()
                with open(f"{task}/status") as f:
                    status = dict(ln.split(":", 1) for ln in f.read().splitlines() if ":" in ln)
            except OSError:
                continue
            sleeping = status["State"].strip().startswith("S")
            in_wait = bool(call) and call[0].isdigit() and int(call[0]) in wait_calls
            found.append([int(tid), int(status["voluntary_ctxt_switches"]), sleeping and in_wait])
    return found


def _run_train(train):
    line, count, period = train["line"], train["count"], train["period_us"] / 1e6
    path = _pull_path(line)
    level = fn_level(line)
    start = time.monotonic()
    try:
        with open(path, "w") as f:
            for i in range(count):
                delay = start + (i + 1) * period - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if _is_output(line):
                    train["error"] = f"line {line} became an output"
                    break
                level ^= 1
                f.seek(0)
                t = time.time()  # before the edge: what it wakes comes later
                f.write("pull-up" if level else "pull-down")
                f.flush()
                train["times"].append(t)
    except OSError as e:
        train["error"] = str(e)
    train["done"] = True


def fn_train(line, count, period_us):
    _pull_path(line)
    with _trains_lock:
        train_id = len(_trains) + 1
        train = {"id": train_id, "line": line, "count": count, "period_us": period_us,
                 "handshake": 0, "done": False, "error": "", "times": []}
        _trains[line] = train
    threading.Thread(target=_run_train, args=(train,), daemon=True).start()
    return train_id


def fn_train_status(line):
    with _trains_lock:
        train = _trains.get(line)
    if train is None:
        raise ValueError(f"no train on line {line}")
    # Every toggle counts as an edge; whether the watchers read each one is
    # the simulated board's record alone.
    times = list(train["times"])
    return dict(train, times=times, edges=len(times), unread=0)


def fn_i2c(command):
    with open(os.path.join(I2C_CTL, "ctl"), "w") as f:
        f.write(command)


def fn_ina226():
    with open(os.path.join(I2C_CTL, "ina226")) as f:
        return f.read()


def fn_eeprom_read(offset, length):
    with open(os.path.join(I2C_CTL, "eeprom"), "rb") as f:
        f.seek(offset)
        return f.read(length).hex()


def fn_eeprom_write(offset, hex_data):
    with open(os.path.join(I2C_CTL, "eeprom"), "r+b") as f:
        f.seek(offset)
        f.write(bytes.fromhex(hex_data))


def fn_ping():
    return True


def fn_clock_offset(host_ns):
    """How far this clock is ahead of the host's time stamp, in ns."""
    return time.time_ns() - host_ns


def fn_clock_adjust(delta_ns):
    time.clock_settime_ns(time.CLOCK_REALTIME, time.time_ns() + delta_ns)


FUNCTIONS = {name[3:]: f for name, f in globals().items() if name.startswith("fn_")}


def _pump(src, sock, kind, lock):
    while True:
        data = os.read(src.fileno(), 65536)
        if not data:
            return
        with lock:
            send_frame(sock, kind, data)


# Each command leads a process group of its own, which a kill of the group
# ends whole. A root filesystem's Python older than 3.11 has no
# process_group: a session of its own makes the same group.
_OWN_GROUP = {"process_group": 0} if sys.version_info >= (3, 11) else {"start_new_session": True}


def _serve_exec(sock, rfile, req):
    lock = threading.Lock()
    try:
        proc = subprocess.Popen(req["argv"], env=req["env"], cwd=req.get("cwd") or "/",
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **_OWN_GROUP)
    except OSError as e:
        send_frame(sock, b"x", f"error execvp {req['argv'][0]}: {e.strerror}".encode())
        return
    send_frame(sock, b"p", str(proc.pid).encode())
    pumps = [threading.Thread(target=_pump, args=(pipe, sock, kind, lock), daemon=True)
             for pipe, kind in ((proc.stdout, b"o"), (proc.stderr, b"r"))]
    for t in pumps:
        t.start()

    def host_side():
        while True:
            frame = recv_frame(rfile)
            if frame is None:  # the host's side is gone: so is the command
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                return
            kind, payload = frame
            try:
                if kind == b"i":
                    proc.stdin.write(payload)
                    proc.stdin.flush()
                elif kind == b"e":
                    proc.stdin.close()
                elif kind == b"s":
                    os.kill(proc.pid, int(payload))
            except (OSError, ValueError):
                pass

    threading.Thread(target=host_side, daemon=True).start()
    status = proc.wait()
    for t in pumps:
        t.join()
    with lock:
        send_frame(sock, b"x", str(status).encode())


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        req = json.loads(self.rfile.readline())
        if req["op"] == "exec":
            _serve_exec(self.request, self.rfile, req)
            return
        try:
            reply = {"ok": FUNCTIONS[req["fn"]](*req.get("args", []))}
        except Exception as e:  # the host shows it as the call's error
            reply = {"error": f"{type(e).__name__}: {e}"}
        self.wfile.write(json.dumps(reply).encode() + b"\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    port = int(sys.argv[1])
    os.chdir("/")
    server = Server(("0.0.0.0", port), Handler)
    print("boardsim-agent: ready", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
