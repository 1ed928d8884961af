"""Helpers of the boardtag tests: running the program, the EEPROM image, the
service inside a board (its output in a pipe or, for long runs, in a file),
and a client for it that talks from the station's network namespace with
ordinary Python sockets."""

import os
import select
import socket
import subprocess
import time

from boardsim.network import in_netns

SERVICE_PORT = 37774
SERVICE_PORT_HEX = f"{SERVICE_PORT:04X}"
TCP_LISTEN = "0A"

# Generous bounds: the ARM binary runs under qemu, the suite runs in parallel.
RUN_TIMEOUT = 60.0
START_TIMEOUT = 30.0
REPLY_TIMEOUT = 20.0
EXIT_TIMEOUT = 30.0
QUIET_TIME = 0.3

ERASED = b"\xff" * 256
# What the EEPROM writer prints when a write fails.
WRITE_FAILED = b"Error: write eeprom error!\r\n"

# The service's trace.
SET_UP = b"start to set reuse the port.\n"
EXIT = b"data received: exit, len is 4.\nFinish network function.\n"
SERIAL = "KXR512B030-21070002"


def received(text, count=None):
    """The service's trace line for one received text (up to its first zero)."""
    shown = text.split(b"\0")[0]
    return b"data received: %s, len is %d.\n" % (shown, len(text) if count is None else count)


def dispatched(dev, cmd, data, name=None):
    """The dispatcher's trace once the text is split into tokens."""
    lines = f"devname: {dev}.\ncmd: {cmd}.\ndata: {data}.\n"
    if name:
        lines += f"func name: {name}\n"
    return lines


def set_sn(data):
    return f"start to set device sn {data}, size is {len(data)}.\n"


def set_mac(which, data):
    return f"start to set device {which} address {data}, size is {len(data)}.\n"


# The commands of a long session.
def serial(i):
    """The i-th of a run of serial numbers, as bytes."""
    return b"SERIAL-%05d" % i


def session_command(i):
    """The i-th command of a long session and its reply."""
    kind = i % 5
    if kind == 0:
        return b"station01 sn %s" % serial(i), b"ok"
    if kind == 1:
        return b"station01 mac1 %012X" % i, b"ok"
    if kind == 2:
        return b"station01 mac2 %012X" % (i * 7), b"ok"
    if kind == 3:
        return b"station01 mac1 %X" % i, b"error"
    return b"st%d sn x" % (i % 10), b"error"


def run(board, tool, *args, prefix=()):
    """Runs boardtag on the board (after the prefix words, such as an env
    command); returns (exit status, stdout bytes)."""
    r = board.run([*prefix, *tool.argv(*args)], capture_output=True, timeout=RUN_TIMEOUT)
    # bubblewrap reports its own failures on stderr with status 1; show them.
    assert not (r.returncode == 1 and r.stderr.startswith(b"bwrap")), r.stderr
    return r.returncode, r.stdout


def read_image(board):
    """The EEPROM's 256 bytes, read beside the contents file."""
    return board.eeprom.read(0, 256)


def write_image(board, data):
    assert len(data) == 256
    board.eeprom.write(0, data)


def station_socket(board):
    """A TCP socket that belongs to the board's station namespace (it keeps
    that namespace for its life)."""
    sock = in_netns(board.station_netns, lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM),
                    timeout=10)
    sock.settimeout(REPLY_TIMEOUT)
    return sock


def _is_reply_prefix(data):
    return b"ok".startswith(data) or b"error".startswith(data)


class Client:
    """One station connection to the service; every wait is bounded."""

    def __init__(self, board):
        self.sock = station_socket(board)
        self.sock.connect((board.board_ip, SERVICE_PORT))

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def reply(self, timeout=REPLY_TIMEOUT):
        """The bytes received until they make a whole "ok" or "error", stop
        being the start of one, the peer closes, or the time is up."""
        return self._collect(
            lambda got: 64 if got not in (b"ok", b"error") and _is_reply_prefix(got) else 0,
            timeout)

    def receive(self, count, timeout=REPLY_TIMEOUT):
        """Up to count bytes, as many as arrive before EOF or the time is up."""
        return self._collect(lambda got: count - len(got), timeout)

    def _collect(self, wanted, timeout):
        """Receives while wanted(bytes so far) asks for more (at most that
        many at a time), until the peer closes or the time is up."""
        got = b""
        deadline = time.monotonic() + timeout
        while (size := wanted(got)) > 0:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(size)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
        self.sock.settimeout(REPLY_TIMEOUT)
        return got

    def ask(self, data):
        self.send(data)
        return self.reply()

    def pending(self, wait=QUIET_TIME):
        """What arrives within wait seconds: b"" for nothing, None for EOF."""
        readable, _, _ = select.select([self.sock], [], [], wait)
        if not readable:
            return b""
        try:
            chunk = self.sock.recv(4096)
        except ConnectionResetError:
            return None
        return chunk or None

    def wait_closed(self, timeout=REPLY_TIMEOUT):
        """True once the service has closed the connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.pending(min(1.0, max(0.01, deadline - time.monotonic()))) is None:
                return True
        return False

    def close(self):
        self.sock.close()


def tcp_table_has_listener(table):
    for line in table.splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":" + SERVICE_PORT_HEX) and fields[3] == TCP_LISTEN:
            return True
    return False


def board_has_listener(board):
    """Whether anything in the board's network namespace listens on the port."""
    r = board.run(["cat", "/proc/net/tcp"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    return tcp_table_has_listener(r.stdout)


# Commands started on the simulated board inherit SIGPIPE ignored; a shell on
# the real board leaves it at its default, which ends a process that writes
# to a vanished peer without MSG_NOSIGNAL. The service starts that way here.
DEFAULT_SIGPIPE = ("env", "--default-signal=PIPE")


class Service:
    """boardtag eth (or another command line) running inside a board."""

    def __init__(self, board, tool, args=("eth",), prefix=()):
        self.board = board
        argv = [*DEFAULT_SIGPIPE, *prefix, *tool.argv(*args)]
        self.proc = board.popen(argv, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.clients = []
        self.stdout = self.stderr = None

    def listening(self):
        """Whether the service's namespace has a listener on the port, read
        from the host through the command's own /proc entry (or, on a board
        whose commands have no host pid, by a command on the board)."""
        if getattr(self.board, "arch", None):
            return board_has_listener(self.board)
        try:
            with open(f"/proc/{self.proc.command_pid(timeout=0.5)}/net/tcp") as f:
                return tcp_table_has_listener(f.read())
        except Exception:  # not started yet, or gone: not listening
            return False

    def wait_listening(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise AssertionError(f"service ended ({self.proc.returncode}): {out!r} {err!r}")
            if self.listening():
                return self
            time.sleep(0.02)
        raise AssertionError("service did not start listening")

    def connect(self):
        client = Client(self.board)
        self.clients.append(client)
        return client

    def interrupt(self):
        self.proc.send_signal(2)

    def alive(self):
        return self.proc.poll() is None

    def finish(self, timeout=EXIT_TIMEOUT):
        """Waits for the end; returns (exit status, stdout bytes)."""
        self.stdout, self.stderr = self.proc.communicate(timeout=timeout)
        for client in self.clients:
            client.close()
        return self.proc.returncode, self.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.communicate(timeout=EXIT_TIMEOUT)
        except ValueError:  # already communicated
            pass
        for client in self.clients:
            client.close()


class LoggedService(Service):
    """boardtag eth in a board with its output in a file instead of a pipe
    (long runs print far more than a pipe holds)."""

    def __init__(self, board, tool, log_path, args=("eth",), prefix=()):
        self.board = board
        self.log_path = str(log_path)
        self._log = open(self.log_path, "wb")
        argv = [*DEFAULT_SIGPIPE, *prefix, *tool.argv(*args)]
        self.proc = board.popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                stderr=subprocess.STDOUT)
        self.clients = []
        self.stdout = self.stderr = None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def fd_count(self):
        """Open descriptors of the service process itself."""
        return len(os.listdir(f"/proc/{self.proc.command_pid()}/fd"))

    def finish(self, timeout=EXIT_TIMEOUT):
        self.proc.wait(timeout=timeout)
        for client in self.clients:
            client.close()
        self._log.close()
        return self.proc.returncode, self.output()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=EXIT_TIMEOUT)
        for client in self.clients:
            client.close()
        self._log.close()
