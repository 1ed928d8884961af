"""Client of boardsimd's control socket.

A request is one line of words separated by single spaces; the reply is one
line, "ok", "ok <text>" or "error <text>". One connection carries every
request of a client, in order; a lock makes a client safe to share between
threads.
"""

import socket
import threading

from .errors import SimError


class ControlClient:
    """A persistent connection to one daemon's control socket; timeout
    bounds each request (seconds)."""

    def __init__(self, path, timeout=30.0):
        self.path = path
        self.timeout = timeout
        self._sock = None
        self._pending = b""
        self._lock = threading.Lock()

    def _connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        try:
            sock.connect(self.path)
        except OSError as e:
            sock.close()
            raise SimError(f"cannot reach the simulator at {self.path}: {e}") from e
        self._sock = sock
        self._pending = b""

    def _read_line(self):
        while b"\n" not in self._pending:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise SimError("the simulator closed the control connection")
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode()

    def ctl(self, *words):
        """Sends one request and returns the text after "ok " ("" for a bare
        "ok"); an "error" reply raises SimError with the daemon's reason.
        Words are turned into text with str and must not contain spaces."""
        texts = [str(w) for w in words]
        if not texts:
            raise ValueError("a control request needs at least one word")
        for t in texts:
            if " " in t or "\n" in t or "\r" in t:
                raise ValueError(f"control word contains a space or line break: {t!r}")
        request = (" ".join(texts) + "\n").encode()
        with self._lock:
            if self._sock is None:
                self._connect()
            try:
                self._sock.settimeout(self.timeout)
                self._sock.sendall(request)
                reply = self._read_line()
            except OSError as e:
                self._close_locked()
                raise SimError(f"control request {texts[0]} {texts[1:]} failed: {e}") from e
            except SimError:
                self._close_locked()
                raise
        if reply == "ok":
            return ""
        if reply.startswith("ok "):
            return reply[3:]
        if reply.startswith("error"):
            raise SimError(reply[6:] if reply.startswith("error ") else "failed")
        raise SimError(f"unreadable reply from the simulator: {reply!r}")

    def _close_locked(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self._pending = b""

    def close(self):
        with self._lock:
            self._close_locked()

    def __call__(self, *words):
        return self.ctl(*words)
