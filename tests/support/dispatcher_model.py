"""What boardtag's service does with one received text, worked out in Python
from the protocol's rules, for the network fuzzer to check the service
against: the reply, and the identity field a valid command writes."""

from dataclasses import dataclass

MIN_BYTES = 13
MAX_TOKENS = 8
SLOT = 32
STORE = 256
FIELDS = {b"sn": (0, 80), b"mac1": (80, 24), b"mac2": (112, 24)}
# Bytes of the EEPROM that no command may change.
OUTSIDE = [(104, 112), (136, 256)]


@dataclass
class Outcome:
    ends: bool = False        # "exit" in the text: the service ends, no reply
    reply: bytes = b"error"
    write: tuple = None       # (offset, field bytes) of a successful write
    flash: bool = False       # the update script runs


def outcome(received):
    """The outcome of one receive of these bytes."""
    text = received.split(b"\0")[0]
    if b"exit" in text:
        return Outcome(ends=True, reply=b"")
    if len(received) < MIN_BYTES:
        return Outcome()
    tokens = text.split(b" ")
    if len(tokens) > MAX_TOKENS:
        return Outcome()
    if any(len(t) > SLOT - 1 for t in tokens[:-1]):
        return Outcome()
    if len(tokens[-1]) > STORE - 1 - SLOT * (len(tokens) - 1):
        return Outcome()
    if len(tokens) < 3:
        return Outcome()
    word, data = tokens[1], tokens[2]
    if word in FIELDS:
        offset, size = FIELDS[word]
        if (word == b"sn" and len(data) > size) or (word != b"sn" and len(data) != 12):
            return Outcome()
        return Outcome(reply=b"ok", write=(offset, data + bytes(size - len(data))))
    if word == b"flash":
        # Data other than "android" flashes nothing and is answered "ok".
        return Outcome(reply=b"ok", flash=data == b"android")
    return Outcome()


def replies_are_whole(data):
    """Whether data is a run of whole "ok" and "error" replies."""
    while data:
        if data.startswith(b"ok"):
            data = data[2:]
        elif data.startswith(b"error"):
            data = data[5:]
        else:
            return False
    return True
