"""Fuzzing: the dispatcher's libFuzzer target for a million executions, and a
network fuzzer that sends random and mutated texts from the station to
`boardtag eth` inside a board, with EEPROM write failures injected now and
then. Every reply is checked against dispatcher_model, the EEPROM after every
text: the bytes outside the three fields never change, and the fields hold
only what valid commands sent."""

import os
import random
import re
import socket
import subprocess
import time

import pytest

from support import figures
from support.boardtag import Client, read_image, write_image
from support.dispatcher_model import OUTSIDE, outcome, replies_are_whole
from support.builds import FUZZ_SEEDS as SEEDS

FUZZ_RUNS = int(os.environ.get("REL_FUZZ_RUNS", "1000000"))
NET_SECONDS = float(os.environ.get("REL_NETFUZZ_SECONDS", "25"))
NET_SEED = int(os.environ.get("REL_NETFUZZ_SEED", "7774"))
RECEIVE_LIMIT = 1023
FAULT_TAKER = b"station01 mac2 AABBCCDDEEFF"
SANITIZED = ("env", "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1",
             "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")


def test_dispatcher_million_executions(fuzzer, tmp_path):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    r = subprocess.run([fuzzer, f"-runs={FUZZ_RUNS}", "-timeout=10", "-rss_limit_mb=2048",
                        f"-artifact_prefix={tmp_path}/", "-print_final_stats=1",
                        str(corpus), SEEDS],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    executed = int(re.search(r"stat::number_of_executed_units: (\d+)", r.stderr).group(1))
    assert executed >= FUZZ_RUNS
    assert not [p for p in os.listdir(tmp_path) if p.startswith(("crash-", "leak-", "timeout-"))]
    figures.record("test_fuzz", **{"libfuzzer.dispatcher.executions": executed,
                                   "libfuzzer.dispatcher.findings": figures.Required(0)})


# -- the texts ----------------------------------------------------------------

WORDS = [b"sn", b"mac1", b"mac2", b"flash", b"SN", b"", b"exit", b"android"]


def valid_command(rng):
    device = bytes(rng.choice(b"abcdefxyz0123456789-_") for _ in range(rng.randint(1, 31)))
    word = rng.choice([b"sn", b"mac1", b"mac2", b"sn", b"flash"])
    if word == b"sn":
        data = bytes(rng.choice(b"ABCDEFGHKRX0123456789-") for _ in range(rng.randint(0, 80)))
    elif word == b"flash":
        data = rng.choice([b"android", b"linux"])
    else:
        data = bytes(rng.choice(b"0123456789ABCDEFabcdef") for _ in range(12))
    return b"%s %s %s" % (device, word, data)


def mutate(rng, text):
    data = bytearray(text)
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(data))
        kind = rng.randrange(6)
        if kind == 0 and data:
            data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at:at] = b"\0"
        elif kind == 2:
            data[at:at] = b" " * rng.randint(1, 40)
        elif kind == 3 and data:
            del data[at:at + rng.randint(1, 8)]
        elif kind == 4:
            data[at:at] = rng.choice(WORDS)
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    return bytes(data)


def generate(rng):
    """One text of up to 4 KiB, and whether it may contain "exit"."""
    kind = rng.randrange(10)
    if kind <= 2:
        text = valid_command(rng)
    elif kind <= 4:
        text = mutate(rng, valid_command(rng))
    elif kind == 5:
        text = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4096)))
    elif kind == 6:
        text = bytes(rng.choice(b" abc\0sn") for _ in range(rng.randint(1, 4096)))
    elif kind == 7:
        tokens = [valid_command(rng)] + [b"t%d" % i for i in range(rng.randint(6, 40))]
        text = b" ".join(tokens)
    elif kind == 8:
        text = b"dev sn " + b" " * rng.randint(1, 3000) + b"X"
    else:
        head = valid_command(rng)
        at = rng.randint(0, len(head))
        text = head[:at] + rng.choice([b"exit", b"EXIT", b"ex\0it", b"exi t"]) + head[at:]
    return text[:4096] or b"x"


# -- the run -----------------------------------------------------------------

class NetFuzz:
    """The service, its client connection and the EEPROM image expected."""

    def __init__(self, board, tool, start, pattern):
        self.board, self.tool, self.start = board, tool, start
        self.expected = bytearray(pattern)
        self.pattern = pattern
        self.service = start(board, tool, prefix=SANITIZED)
        self.client = None
        self.stats = dict(inputs=0, commands=0, restarts=0, faults=0, flashes=0, long=0)
        self.fail_next = False

    def connect(self):
        if self.client is None:
            self.client = Client(self.board)
            self.client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.client

    def drop_client(self):
        if self.client is not None:
            self.client.close()
            self.client = None

    def restart(self):
        """After "exit": the service ended by itself, cleanly; start anew."""
        self.drop_client()
        status, out = self.service.finish()
        assert status == 0, out[-2000:]
        assert out.endswith(b"Finish network function.\n"), out[-500:]
        self.service = self.start(self.board, self.tool, prefix=SANITIZED)
        self.stats["restarts"] += 1

    def check_image(self, text=None):
        image = read_image(self.board)
        for low, high in OUTSIDE:
            assert image[low:high] == self.pattern[low:high], (low, text)
        if text is None:
            assert image == bytes(self.expected), text
            return
        # After a text split over several receives: every field either kept
        # its value or holds data (zero-padded) that came in the text.
        for offset, size in ((0, 80), (80, 24), (112, 24)):
            field = image[offset:offset + size]
            if field != self.expected[offset:offset + size]:
                data = field.rstrip(b"\0")
                assert b"\0" not in data and data in text, (offset, field, text)
                self.expected[offset:offset + size] = field

    def short(self, text):
        """A text that arrives in one receive: the reply is predicted."""
        want = outcome(text)
        client = self.connect()
        client.send(text)
        if want.ends:
            assert client.wait_closed()
            self.restart()
        else:
            if self.fail_next and want.write:
                want.reply, want.write = b"error", None
                self.fail_next = False
            assert client.reply() == want.reply, text
            self.stats["commands"] += 1
            if want.write:
                offset, field = want.write
                self.expected[offset:offset + len(field)] = field
            self.stats["flashes"] += want.flash
        self.check_image()

    def long(self, text):
        """A text over one receive: on a connection of its own, half-closed,
        so that every reply has arrived when the service closes it."""
        if self.fail_next:
            self.short(FAULT_TAKER)  # a fault must meet a write whose reply is known
        self.drop_client()
        client = self.connect()
        client.send(text)
        client.sock.shutdown(socket.SHUT_WR)
        replies = client.receive(len(text) * 5 + 10)
        assert replies_are_whole(replies), (replies, text)
        self.stats["commands"] += (replies.count(b"ok") + replies.count(b"error"))
        self.stats["long"] += 1
        self.drop_client()
        if b"exit" in text:
            try:
                self.service.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        if not self.service.alive():
            self.restart()
        self.check_image(text)

    def inject(self, rng):
        self.board.eeprom.fail_writes(1, rng.choice(["EIO", "ETIMEDOUT", "ENXIO"]))
        self.fail_next = True
        self.stats["faults"] += 1


@pytest.mark.timeout(NET_SECONDS + 300)
def test_network_fuzz(make_board, service_tool, logged_service):
    board = make_board()
    rng = random.Random(NET_SEED)
    pattern = bytes(rng.randrange(256) for _ in range(256))
    write_image(board, pattern)
    fuzz = NetFuzz(board, service_tool, logged_service, pattern)
    deadline = time.monotonic() + NET_SECONDS
    while time.monotonic() < deadline and fuzz.stats["inputs"] < 200_000:
        text = generate(rng)
        fuzz.stats["inputs"] += 1
        if len(text) <= RECEIVE_LIMIT:
            # A fault waits for the next write of a text whose reply is known.
            if not fuzz.fail_next and rng.randrange(40) == 0:
                fuzz.inject(rng)
            fuzz.short(text)
        else:
            fuzz.long(text)
    if fuzz.fail_next:
        fuzz.short(FAULT_TAKER)
    # Still answering, and then ends as asked.
    assert fuzz.connect().ask("station01 sn KXR512B030-21070002") == b"ok"
    fuzz.expected[0:80] = b"KXR512B030-21070002" + bytes(61)
    fuzz.check_image()
    fuzz.client.send("exit")
    assert fuzz.client.wait_closed()
    status, out = fuzz.service.finish()
    assert status == 0
    assert b"runtime error:" not in out and b"AddressSanitizer" not in out
    assert board.update_script_runs() >= fuzz.stats["flashes"]
    stats = fuzz.stats
    assert stats["inputs"] > 100 and stats["restarts"] > 0 and stats["faults"] > 0
    figures.record("test_fuzz", **{
        f"netfuzz.{service_tool.kind}.inputs_tried": stats["inputs"],
        f"netfuzz.{service_tool.kind}.texts_over_one_receive": stats["long"],
        f"netfuzz.{service_tool.kind}.commands_served": stats["commands"],
        f"netfuzz.{service_tool.kind}.exit_restarts": stats["restarts"],
        f"netfuzz.{service_tool.kind}.write_faults_injected": stats["faults"],
        f"netfuzz.{service_tool.kind}.bytes_changed_outside_fields": figures.Required(0),
    })
