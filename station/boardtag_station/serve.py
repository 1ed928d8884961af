"""boardtag-station serve: a read-only web page of the line, for the people
running it, served from the records database.

The page polls /state (JSON) every second. The server answers GET and HEAD
only: there is nothing on it that writes, and the records are opened
without creating anything. It listens on loopback unless told otherwise.
"""

import http.server
import ipaddress
import json
import socket
import sys
import threading

from . import page, records
from .records import RecordsError, now_text
from .view import line_state
from .wire import Refused

DEFAULT_LISTEN = "127.0.0.1:8080"

# The page runs its own script and nothing else; no other site may frame it.
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; "
    "style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

STATIC = {
    "/": ("text/html; charset=utf-8", page.HTML),
    "/view.css": ("text/css; charset=utf-8", page.CSS),
    "/view.js": ("text/javascript; charset=utf-8", page.JS),
}


def parse_listen(text):
    """HOST:PORT (an IPv4 address or a name, and a port, 0 for any free
    one) -> (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise ValueError(f"{text!r} is not HOST:PORT")
    number = int(port)
    if not 0 <= number <= 65535:
        raise ValueError(f"{port} is not a TCP port")
    return host, number


def is_loopback(host):
    try:
        addresses = {info[4][0] for info in socket.getaddrinfo(
            host, None, socket.AF_INET, socket.SOCK_STREAM)}
    except socket.gaierror:
        return False
    return all(ipaddress.ip_address(a).is_loopback for a in addresses)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "boardtag-station"
    protocol_version = "HTTP/1.1"

    def _send(self, status, kind, body, head=False):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for name, value in HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def _answer(self, head):
        path = self.path.split("?", 1)[0]
        if path in STATIC:
            kind, body = STATIC[path]
            self._send(200, kind, body, head)
        elif path == "/state":
            try:
                state = self.server.read_state()
            except RecordsError as exc:
                self._send(503, "application/json",
                           json.dumps({"error": str(exc)}), head)
                return
            self._send(200, "application/json", json.dumps(state), head)
        else:
            self._send(404, "text/plain; charset=utf-8", "not found\n", head)

    def do_GET(self):
        self._answer(head=False)

    def do_HEAD(self):
        self._answer(head=True)

    def log_message(self, format, *args):
        # The page polls every second: a line per request would drown the
        # station's terminal. Failures still show (log_error).
        pass

    def log_error(self, format, *args):
        sys.stderr.write("boardtag-station: serve: " + format % args + "\n")


class LineServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, store):
        super().__init__(address, Handler)
        self.store = store
        self._lock = threading.Lock()

    def read_state(self):
        # One reading at a time on the one connection; pages polling at
        # once get the same kind of answer either way.
        with self._lock:
            return line_state(self.store, now_text())


def serve(db, listen, ready=None):
    """Serve until interrupted; `ready(url)` is told the address once the
    server listens."""
    host, port = parse_listen(listen)
    if not is_loopback(host):
        print(f"boardtag-station: serve: listening on {host}, not loopback: "
              "everyone who reaches this machine can read the line",
              file=sys.stderr)
    store = records.open_store(db, create=False)
    try:
        server = LineServer((host, port), store)
    except OSError as exc:
        store.close()
        raise Refused(f"serve: cannot listen on {listen}: "
                      f"{exc.strerror}") from None
    try:
        shown_host, shown_port = server.server_address[:2]
        url = f"http://{shown_host}:{shown_port}/"
        print(f"boardtag-station: serving the line at {url} (records in "
              f"{store.where})", file=sys.stderr, flush=True)
        if ready:
            ready(url)
        server.serve_forever(poll_interval=0.5)
    finally:
        server.server_close()
        store.close()
