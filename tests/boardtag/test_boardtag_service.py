"""boardtag eth: the TCP command service, spoken to from the station's network
namespace. Every case checks the reply bytes, the service's whole output and
the EEPROM image."""

import re
import select
import socket
import struct
import subprocess
import time

import pytest

from support.boardtag import (ERASED, EXIT, SERIAL, SET_UP, board_has_listener, dispatched,
                              read_image, received, run, set_mac, set_sn)

# On the real-kernel board: the native build; the EEPROM's at24 file and the
# service on eth0 are what it adds.
pytestmark = pytest.mark.kernel(tool="native")


def image_with(offset, field):
    return ERASED[:offset] + field + ERASED[offset + len(field):]


NO_COMMAND = "error: no such command!\n"
TOO_SMALL = "command size is too small!\n"
TOKENIZER = "stringtokenizer error!\n"
LONG_SN = "error: too large serial number length.\n"
MAC_LENGTH = "error: mac address length error.\n"

D31 = "d" * 31
D32 = "d" * 32

# (id, text sent, reply, dispatcher's trace after "cmd: <text>", image after).
COMMAND_CASES = [
    ("sn", f"station01 sn {SERIAL}", b"ok",
     dispatched("station01", "sn", SERIAL, "sn") + set_sn(SERIAL),
     image_with(0, SERIAL.encode() + bytes(80 - len(SERIAL)))),
    ("sn-80", "station01 sn " + "S" * 80, b"ok",
     dispatched("station01", "sn", "S" * 80, "sn") + set_sn("S" * 80), image_with(0, b"S" * 80)),
    ("sn-81", "station01 sn " + "S" * 81, b"error",
     dispatched("station01", "sn", "S" * 81, "sn") + set_sn("S" * 81) + LONG_SN, ERASED),
    ("sn-line-feed", "station01 sn ABC\n", b"ok",
     dispatched("station01", "sn", "ABC\n", "sn") + set_sn("ABC\n"),
     image_with(0, b"ABC\n" + bytes(76))),
    ("sn-empty", "station01 sn ", b"ok",
     dispatched("station01", "sn", "", "sn") + set_sn(""), image_with(0, bytes(80))),
    ("sn-tab", "station01 sn A\tB", b"ok",
     dispatched("station01", "sn", "A\tB", "sn") + set_sn("A\tB"), image_with(0, b"A\tB" + bytes(77))),
    ("sn-fourth-token", "station01 sn ABC extra", b"ok",
     dispatched("station01", "sn", "ABC", "sn") + set_sn("ABC"), image_with(0, b"ABC" + bytes(77))),
    ("sn-empty-device", " sn " + SERIAL, b"ok",
     dispatched("", "sn", SERIAL, "sn") + set_sn(SERIAL),
     image_with(0, SERIAL.encode() + bytes(80 - len(SERIAL)))),
    ("mac1", "station01 mac1 001122AABBCC", b"ok",
     dispatched("station01", "mac1", "001122AABBCC", "mac1") + set_mac("mac1", "001122AABBCC"),
     image_with(80, b"001122AABBCC" + bytes(12))),
    ("mac2", "station01 mac2 001122aabbcc", b"ok",
     dispatched("station01", "mac2", "001122aabbcc", "mac2") + set_mac("mac2", "001122aabbcc"),
     image_with(112, b"001122aabbcc" + bytes(12))),
    ("mac2-any-12", "station01 mac2 gg:11-22.aB!", b"ok",
     dispatched("station01", "mac2", "gg:11-22.aB!", "mac2") + set_mac("mac2", "gg:11-22.aB!"),
     image_with(112, b"gg:11-22.aB!" + bytes(12))),
    ("mac1-line-feed", "station01 mac1 001122AABBCC\n", b"error",
     dispatched("station01", "mac1", "001122AABBCC\n", "mac1")
     + set_mac("mac1", "001122AABBCC\n") + MAC_LENGTH, ERASED),
    ("mac2-colons", "station01 mac2 00:11:22:AA:BB:CC", b"error",
     dispatched("station01", "mac2", "00:11:22:AA:BB:CC", "mac2")
     + set_mac("mac2", "00:11:22:AA:BB:CC") + MAC_LENGTH, ERASED),
    ("mac1-empty", "station01 mac1 ", b"error",
     dispatched("station01", "mac1", "", "mac1") + set_mac("mac1", "") + MAC_LENGTH, ERASED),
    ("11-bytes", "st sn abc", b"error", TOO_SMALL, ERASED),
    ("12-bytes", "dev1 sn abcd", b"error", TOO_SMALL, ERASED),
    ("13-bytes", "dev12 sn abcd", b"ok",
     dispatched("dev12", "sn", "abcd", "sn") + set_sn("abcd"), image_with(0, b"abcd" + bytes(76))),
    # The count, not the text, meets the minimum: the bytes after a zero
    # byte count toward it, and the text ends at the zero.
    ("zero-then-13-bytes", "d sn ab\0xxxxx", b"ok",
     dispatched("d", "sn", "ab", "sn") + set_sn("ab"), image_with(0, b"ab" + bytes(78))),
    ("zero-then-12-bytes", "d sn ab\0xxxx", b"error", TOO_SMALL, ERASED),
    ("two-tokens", "station01 snX", b"error", NO_COMMAND, ERASED),
    ("capitals", "station01 SN ABC", b"error", dispatched("station01", "SN", "ABC") + NO_COMMAND,
     ERASED),
    ("two-spaces", "station01  sn ABC", b"error", dispatched("station01", "", "sn") + NO_COMMAND,
     ERASED),
    ("leading-space", " station01 sn ABC", b"error",
     dispatched("", "station01", "sn") + NO_COMMAND, ERASED),
    ("unknown-word", "station01 erase all", b"error",
     dispatched("station01", "erase", "all") + NO_COMMAND, ERASED),
    ("flash-other", "station01 flash other", b"ok",
     dispatched("station01", "flash", "other", "flash") + "start to flash image.\n", ERASED),
    ("flash-line-feed", "station01 flash android\n", b"ok",
     dispatched("station01", "flash", "android\n", "flash") + "start to flash image.\n", ERASED),
    # The token store: 8 slots of 32 bytes; the last token may run on.
    ("8-tokens", "d sn ABC 4 5 6 7 8", b"ok",
     dispatched("d", "sn", "ABC", "sn") + set_sn("ABC"), image_with(0, b"ABC" + bytes(77))),
    ("9-tokens", "d sn ABC 4 5 6 7 8 9", b"error", TOKENIZER, ERASED),
    ("device-31", f"{D31} sn ABC", b"ok",
     dispatched(D31, "sn", "ABC", "sn") + set_sn("ABC"), image_with(0, b"ABC" + bytes(77))),
    ("device-32", f"{D32} sn ABC", b"error", TOKENIZER, ERASED),
    ("word-31", f"station01 {D31} x", b"error", dispatched("station01", D31, "x") + NO_COMMAND,
     ERASED),
    ("word-32", f"station01 {D32} x", b"error", TOKENIZER, ERASED),
    ("data-191", "d sn " + "S" * 191, b"error",
     dispatched("d", "sn", "S" * 191, "sn") + set_sn("S" * 191) + LONG_SN, ERASED),
    ("data-192", "d sn " + "S" * 192, b"error", TOKENIZER, ERASED),
    ("last-of-8-31", "d sn ABC 4 5 6 7 " + D31, b"ok",
     dispatched("d", "sn", "ABC", "sn") + set_sn("ABC"), image_with(0, b"ABC" + bytes(77))),
    ("last-of-8-32", "d sn ABC 4 5 6 7 " + D32, b"error", TOKENIZER, ERASED),
    ("data-not-last-32", f"d sn {D32} x", b"error", TOKENIZER, ERASED),
]


@pytest.mark.kernel(tool="native", cases=("sn", "mac2", "sn-81", "flash-other"))
@pytest.mark.parametrize("text,reply,trace,image", [c[1:] for c in COMMAND_CASES],
                         ids=[c[0] for c in COMMAND_CASES])
def test_command(tagboard, tool, start_service, text, reply, trace, image):
    service = start_service(tagboard, tool)
    client = service.connect()
    assert client.ask(text) == reply
    # Nothing follows the reply (no line end), and the connection stays open.
    assert client.pending() == b""
    client.send("exit")
    assert client.wait_closed()
    data = text.encode()
    shown = data.split(b"\0")[0]
    expected = (SET_UP + received(data) + b"cmd: " + shown + b"\n" + trace.encode() + EXIT)
    assert service.finish() == (0, expected)
    assert read_image(tagboard) == image


def test_session_then_exit(tagboard, tool, start_service):
    """Several commands on one connection, each answered by itself."""
    service = start_service(tagboard, tool)
    client = service.connect()
    assert client.ask(f"station01 sn {SERIAL}") == b"ok"
    assert client.ask("station01 mac1 001122AABBCC") == b"ok"
    assert client.ask("station01 mac2 001122AABBCD") == b"ok"
    assert client.ask("st sn abc") == b"error"
    assert client.ask("station01 sn KXR") == b"ok"
    client.send("exit")
    assert client.wait_closed()
    status, out = service.finish()
    assert status == 0
    assert out.startswith(SET_UP) and out.endswith(EXIT)
    assert out.count(b"data received: ") == 6
    image = read_image(tagboard)
    assert image[0:80] == b"KXR" + bytes(77)
    assert image[80:104] == b"001122AABBCC" + bytes(12)
    assert image[104:112] == ERASED[104:112]
    assert image[112:136] == b"001122AABBCD" + bytes(12)
    assert image[136:] == ERASED[136:]
    assert not board_has_listener(tagboard)


# Texts that hold "exit" up to their first zero byte end the service unanswered.
@pytest.mark.kernel(tool="native", cases=("alone", "after-zero"))
@pytest.mark.parametrize("text,ends", [
    (b"exit", True),
    (b"station01 sn KXRexit0001", True),
    (b"exitstation01 sn X", True),
    (b"station01 exit", True),
    (b"station01 sn ABC\0exit", False),
    (b"station01 sn EXIT", False),
], ids=["alone", "in-data", "in-device", "as-word", "after-zero", "capitals"])
def test_exit(tagboard, tool, start_service, text, ends):
    service = start_service(tagboard, tool)
    client = service.connect()
    later = service.connect()  # queued behind the first; never served if it ends
    client.send(text)
    if ends:
        assert client.wait_closed()
        assert later.wait_closed()
        status, out = service.finish()
        assert status == 0
        assert out == SET_UP + received(text) + b"Finish network function.\n"
        assert read_image(tagboard) == ERASED
    else:
        assert client.reply() == b"ok"
        client.send("exit")
        assert client.wait_closed()
        assert service.finish()[0] == 0
        assert read_image(tagboard) != ERASED
    assert not board_has_listener(tagboard)


RECV_ENDED = re.compile(rb"error: recv socket error, [^\n]*!\n")


def test_new_client_after_one_leaves(tagboard, tool, start_service):
    service = start_service(tagboard, tool)
    for serial in ("FIRST0000001", "SECOND000002", "THIRD0000003"):
        client = service.connect()
        assert client.ask(f"station01 sn {serial}") == b"ok"
        client.close()
        # An abortive close (RST) from one client must not matter either.
        rude = service.connect()
        rude.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        rude.close()
    last = service.connect()
    assert last.ask("station01 mac1 AABBCCDDEEFF") == b"ok"
    last.send("exit")
    status, out = service.finish()
    assert status == 0
    assert len(RECV_ENDED.findall(out)) == 6
    image = read_image(tagboard)
    assert image[0:80] == b"THIRD0000003" + bytes(68)
    assert image[80:104] == b"AABBCCDDEEFF" + bytes(12)


def test_second_client_waits_for_the_first(tagboard, tool, start_service):
    service = start_service(tagboard, tool)
    first = service.connect()
    assert first.ask("station01 sn FIRST") == b"ok"
    second = service.connect()
    second.send("station01 sn SECOND")
    assert second.pending(1.0) == b""
    assert read_image(tagboard)[0:6] == b"FIRST\0"
    assert first.ask("station01 mac1 111111111111") == b"ok"
    first.close()
    assert second.reply() == b"ok"
    assert read_image(tagboard)[0:7] == b"SECOND\0"
    second.send("exit")
    assert service.finish()[0] == 0


def test_receive_takes_at_most_1023_bytes(tagboard, tool, start_service):
    """The rest of a longer arrival is the next text."""
    service = start_service(tagboard, tool)
    client = service.connect()
    exact = b"station01 sn ABC" + bytes(1023 - 16)
    assert client.ask(exact) == b"ok"
    longer = b"x" * 1023 + b"station01 sn DEF"
    client.send(longer)
    assert client.receive(7) == b"errorok"
    huge = b"y" * 2100
    client.send(huge)
    assert client.receive(15) == b"error" * 3
    assert client.pending() == b""
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert received(exact) in out
    assert out.count(b", len is 1023.\n") == 4
    assert received(b"station01 sn DEF") in out
    assert received(b"y" * 54) in out
    assert read_image(tagboard)[0:80] == b"DEF" + bytes(77)


def test_peer_that_vanishes_before_the_reply(tagboard, tool, start_service):
    """Replies to a connection the peer has reset fail (the later ones with
    EPIPE); the service neither dies of SIGPIPE nor stops serving."""
    service = start_service(tagboard, tool)
    for _ in range(2):
        client = service.connect()
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # The first text keeps the service busy with the update script while
        # the reset arrives; seven more texts each get a reply to nobody.
        first = b"station01 flash android".ljust(1023, b"\0")
        client.send(first + b"z" * (7 * 1023))
        client.close()
        time.sleep(0.2)
    assert service.alive()
    client = service.connect()
    assert client.ask(f"station01 sn {SERIAL}") == b"ok"
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert out.endswith(EXIT)
    assert tagboard.update_script_runs() == 2


@pytest.mark.fuse_only("fault injection")
@pytest.mark.parametrize("error,text", [("EIO", b"Input/output error"),
                                        ("ETIMEDOUT", b"Connection timed out")])
def test_write_failure_answers_error(tagboard, tool, start_service, error, text):
    service = start_service(tagboard, tool)
    client = service.connect()
    tagboard.eeprom.fail_writes(2, error)
    assert client.ask("station01 sn ABC") == b"error"
    assert client.ask("station01 mac1 001122AABBCC") == b"error"
    assert read_image(tagboard) == ERASED
    assert client.ask("station01 mac2 001122AABBCC") == b"ok"
    client.send("exit")
    status, out = service.finish()
    assert status == 0
    assert (set_sn("ABC").encode() + b"Error: write eeprom error!\r\n"
            b"error: wrtie serial number error, " + text + b".\n") in out
    assert (set_mac("mac1", "001122AABBCC").encode() + b"Error: write eeprom error!\r\n"
            b"error: wrtie mac address error, " + text + b".\n") in out
    assert read_image(tagboard) == image_with(112, b"001122AABBCC" + bytes(12))


def test_sigint_while_waiting_for_a_client(tagboard, tool, start_service):
    service = start_service(tagboard, tool)
    service.interrupt()
    assert service.finish() == (0, SET_UP + b"boardtag: terminate!!!\n")
    assert not board_has_listener(tagboard)


def test_sigint_while_serving_a_client(tagboard, tool, start_service):
    """Everything printed before the signal is out (written before each wait),
    the client's connection ends, and so does the listening socket."""
    service = start_service(tagboard, tool)
    client = service.connect()
    text = b"station01 sn ABCDEF"
    assert client.ask(text) == b"ok"
    service.interrupt()
    assert client.wait_closed()
    expected = (SET_UP + received(text) + b"cmd: " + text + b"\n"
                + dispatched("station01", "sn", "ABCDEF", "sn").encode()
                + set_sn("ABCDEF").encode() + b"boardtag: terminate!!!\n")
    assert service.finish() == (0, expected)
    assert not board_has_listener(tagboard)


def test_value_after_eth_is_ignored(tagboard, tool, start_service):
    service = start_service(tagboard, tool, args=("eth", "ignored"))
    client = service.connect()
    assert client.ask(f"station01 sn {SERIAL}") == b"ok"
    client.send("exit")
    assert service.finish()[0] == 0


def test_no_eth0(make_board, tool):
    board = make_board(eth0=False)
    assert run(board, tool, "eth") == (
        255, b"error: set eth0 socket BINDTODEVICE option error, No such device!\n")


LISTENER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 37774))
s.listen(1)
print("listening", flush=True)
sys.stdin.read()
"""


def test_port_already_taken(tagboard, tool):
    holder = tagboard.popen(["/usr/bin/python3", "-c", LISTENER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([holder.stdout], [], [], 30)
        assert ready and holder.stdout.readline() == b"listening\n"
        assert run(tagboard, tool, "eth") == (
            255, SET_UP + b"error: bind to port 37774 error, Address already in use!\n")
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_netcat_from_the_station(tagboard, tool, start_service):
    """What an operator does by hand at the station."""
    service = start_service(tagboard, tool)
    r = tagboard.station_run(
        f"printf 'station01 sn {SERIAL}' | nc -q1 {tagboard.board_ip} 37774",
        capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b"ok")
    assert read_image(tagboard) == image_with(0, SERIAL.encode() + bytes(80 - len(SERIAL)))
    r = tagboard.station_run(f"printf exit | nc -q1 {tagboard.board_ip} 37774",
                             capture_output=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, b"")
    assert service.finish()[0] == 0
