"""Load and abuse of `boardtag eth`, native and sanitizer builds: 128 clients
queued at once, clients that vanish before their reply, a client that sends
one byte a second, and 10,000 commands on one connection with a constant
number of open descriptors. Also valgrind memcheck over the command paths."""

import os
import shutil
import socket
import struct
import time

import pytest

from support import figures
from support.boardtag import ERASED, read_image, serial, session_command

QUEUED = 128
COMMANDS = int(os.environ.get("REL_SESSION_COMMANDS", "10000"))
SLOW_BYTES = int(os.environ.get("REL_SLOW_BYTES", "4"))


def test_128_clients_queued(make_board, service_tool, logged_service):
    board = make_board()
    service = logged_service(board, service_tool)
    clients = []
    for i in range(QUEUED):
        client = service.connect()
        client.send(b"client%03d sn %s" % (i, serial(i)))
        clients.append(client)
    # Served one at a time, in the order they connected: each is answered
    # once the one before has gone.
    for i, client in enumerate(clients):
        assert client.reply() == b"ok", i
        assert read_image(board)[:13] == serial(i) + b"\0", i
        if i + 1 < len(clients):
            assert clients[i + 1].pending(0) == b""
        client.close()
    last = service.connect()
    last.send("exit")
    status, out = service.finish()
    assert status == 0
    assert out.count(b"func name: sn\n") == QUEUED
    figures.record("test_service_load", **{f"service.{service_tool.kind}.queued_clients_served":
                                           figures.Set(QUEUED)})


@pytest.mark.parametrize("how", ["close", "reset"])
def test_clients_vanish_before_their_reply(make_board, service_tool, logged_service, how):
    board = make_board()
    service = logged_service(board, service_tool)
    for i in range(40):
        client = service.connect()
        if how == "reset":
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Several commands and gone at once: the later replies go to nobody.
        client.send(b"".join(b"vanish%02d sn %s".ljust(100, b"\0") % (i, serial(i))
                             for _ in range(3)))
        client.close()
    survivor = service.connect()
    assert survivor.ask("station01 mac1 001122AABBCC") == b"ok"
    assert service.alive()
    image = read_image(board)
    if how == "close":
        assert image[:80] == serial(39) + bytes(68)
    else:
        # A reset may discard what the service had not read yet.
        assert image[:80] in [ERASED[:80]] + [serial(i) + bytes(68) for i in range(40)]
    assert image[80:104] == b"001122AABBCC" + bytes(12)
    assert image[104:112] == ERASED[104:112] and image[136:] == ERASED[136:]
    survivor.send("exit")
    assert service.finish()[0] == 0


def test_slow_client_holds_the_service_only_while_connected(make_board, service_tool,
                                                            logged_service):
    board = make_board()
    service = logged_service(board, service_tool)
    slow = service.connect()
    waiting = service.connect()
    waiting.send("station02 sn WAITING")
    replies = b""
    for byte in b"station01 sn SLOW"[:SLOW_BYTES]:
        slow.send(bytes([byte]))
        # Each byte is a text of its own, too short; the next client waits.
        replies += slow.reply()
        assert waiting.pending(1.0) == b""
    assert replies == b"error" * SLOW_BYTES
    assert read_image(board) == ERASED
    slow.close()
    began = time.monotonic()
    assert waiting.reply() == b"ok"
    assert time.monotonic() - began < 5.0
    assert read_image(board)[:8] == b"WAITING\0"
    waiting.send("exit")
    assert service.finish()[0] == 0


@pytest.mark.long
@pytest.mark.timeout(600)
def test_10000_commands_on_one_connection(make_board, service_tool, logged_service):
    board = make_board()
    service = logged_service(board, service_tool)
    client = service.connect()
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    assert client.ask(b"station01 sn FIRST") == b"ok"
    descriptors = [service.fd_count()]
    for i in range(COMMANDS):
        text, reply = session_command(i)
        assert client.ask(text) == reply, (i, text)
        if i % 1000 == 999:
            descriptors.append(service.fd_count())
    assert len(set(descriptors)) == 1, descriptors
    last = {k: session_command(max(j for j in range(COMMANDS) if j % 5 == k))[0].split()[2]
            for k in range(3)}
    image = read_image(board)
    assert image[:80] == last[0] + bytes(80 - len(last[0]))
    assert image[80:104] == last[1] + bytes(12)
    assert image[112:136] == last[2] + bytes(12)
    assert image[104:112] == ERASED[104:112] and image[136:] == ERASED[136:]
    client.send("exit")
    assert service.finish()[0] == 0
    figures.record("test_service_load", **{
        f"service.{service_tool.kind}.commands_on_one_connection": figures.Set(COMMANDS + 1),
        f"service.{service_tool.kind}.open_descriptors_during_session": descriptors[0]})


# -- valgrind ----------------------------------------------------------------

VALGRIND = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--track-fds=no", "-q"]
CMDLINES = [(["sn", "KXR512B030-21070002"], 80), (["sn", "S" * 81], 255),
            (["mac1", "001122AABBCC"], 24), (["mac2", "00:11:22:AA:BB:CC"], 24),
            (["help"], 0), (["help", "x"], 0), ([], 255), (["sn"], 255), (["bogus", "x"], 255)]
SESSION = [b"station01 sn KXR", b"station01 mac1 001122AABBCC", b"station01 mac2 AABB",
           b"st sn abc", b"d sn ABC 4 5 6 7 8 9", b"d" * 40 + b" sn x",
           b"station01 flash android", b"station01 flash linux", b"station01 SN x",
           b"y" * 1023, b"station01 sn A\0B"]


def test_valgrind_memcheck_on_the_command_paths(make_board, native_tool, logged_service):
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is needed (tools/install-deps.sh installs it)")
    board = make_board()
    runs = 0
    for args, status in CMDLINES:
        r = board.run([*VALGRIND, native_tool.path, *args], capture_output=True, timeout=120)
        assert r.returncode == status, (args, r.stderr.decode(errors="replace")[-3000:])
        assert r.stderr == b"", (args, r.stderr.decode(errors="replace")[-3000:])
        runs += 1
    board.eeprom.fail_open(1, "ENOENT")
    r = board.run([*VALGRIND, native_tool.path, "help"], capture_output=True, timeout=120)
    assert (r.returncode, r.stderr) == (255, b"")
    board.eeprom.fail_writes(1)
    r = board.run([*VALGRIND, native_tool.path, "mac1", "001122AABBCC"], capture_output=True,
                  timeout=120)
    assert (r.returncode, r.stderr) == (255, b"")

    service = logged_service(board, native_tool, prefix=tuple(VALGRIND))
    client = service.connect()
    for text in SESSION:
        client.send(text)
        assert client.reply(timeout=60) in (b"ok", b"error"), text
    board.eeprom.fail_writes(1)
    assert client.ask(b"station01 sn FAILS") == b"error"
    client.close()
    client = service.connect()
    client.send("exit")
    status, out = service.finish(timeout=120)
    assert status == 0, out[-3000:]
    assert b"==" not in out, out[-3000:]
    figures.record("test_service_load", **{"valgrind.memcheck.errors": figures.Required(0),
                                           "valgrind.memcheck.runs": figures.Set(runs + 3)})
