"""Frames between the board's agent (in the virtual machine) and the host.

A connection starts with one JSON line from the host: {"op": "exec", "argv",
"env", "cwd"} runs a command, {"op": "call", "fn", "args"} one agent
function. A call is answered with one JSON line, {"ok": value} or {"error":
text}. An exec goes on in frames, a kind byte and a 4-byte big-endian length
before the payload:

  host -> guest   i stdin data, e end of stdin, s a signal number (text)
  guest -> host   p the command's pid, o stdout data, r stderr data,
                  x the exit status (text; -N for death by signal N, or
                  "error TEXT" when the command could not start)
"""

import struct

HEADER = struct.Struct(">cI")
AGENT_PORT = 7000


def send_frame(sock, kind, payload=b""):
    sock.sendall(HEADER.pack(kind, len(payload)) + payload)


def _read_exact(rfile, n):
    data = rfile.read(n)
    if data is None or len(data) < n:
        return None
    return data


def recv_frame(rfile):
    """(kind, payload), or None at the end of the stream."""
    head = _read_exact(rfile, HEADER.size)
    if head is None:
        return None
    kind, size = HEADER.unpack(head)
    payload = _read_exact(rfile, size) if size else b""
    if payload is None:
        return None
    return kind, payload
