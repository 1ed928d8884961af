"""Runs one command on a board's virtual machine through its agent, as if it
ran here: its stdin, stdout and stderr are this process's, the signals this
process gets go to the command, and it exits with the command's status (128 +
N when the command died by signal N). Being killed outright ends the command.

    python3 -S vm_exec.py HOST PORT CWD ARGV_JSON     (environment: this one)
"""

import json
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vmproto import recv_frame, send_frame  # noqa: E402

FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
             signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGCONT)


def _write_all(fd, data):
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass


def main():
    host, port, cwd, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3], json.loads(sys.argv[4])
    sock = socket.create_connection((host, port), timeout=30)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lock = threading.Lock()
    req = {"op": "exec", "argv": argv, "env": dict(os.environ), "cwd": cwd}
    sock.sendall(json.dumps(req).encode() + b"\n")

    def forward(signum, frame):
        with lock:
            send_frame(sock, b"s", str(signum).encode())

    for sig in FORWARDED:
        signal.signal(sig, forward)

    def stdin_pump():
        try:
            while True:
                data = os.read(0, 65536)
                if not data:
                    break
                with lock:
                    send_frame(sock, b"i", data)
            with lock:
                send_frame(sock, b"e")
        except OSError:
            pass

    threading.Thread(target=stdin_pump, daemon=True).start()
    rfile = sock.makefile("rb")
    while True:
        frame = recv_frame(rfile)
        if frame is None:
            print("boardsim: the board's agent went away", file=sys.stderr)
            os._exit(255)
        kind, payload = frame
        if kind in (b"o", b"r"):
            _write_all(1 if kind == b"o" else 2, payload)
        if kind == b"x":
            text = payload.decode()
            if text.startswith("error "):
                print(f"boardsim: {text[6:]}", file=sys.stderr)
                os._exit(1)
            status = int(text)
            os._exit(128 - status if status < 0 else status)


if __name__ == "__main__":
    main()
