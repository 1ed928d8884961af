"""What boardtag's service takes: the command texts a station may send.

The protocol has no framing: the board takes whatever one receive returns as
one command text. Everything the protocol cannot carry is refused here,
before the first byte goes out: spaces and control characters (they would
split or end a token), "exit" anywhere in a text (the board would end its
service), values longer than the board takes, MAC addresses that are not 12
hex digits, and texts under the board's 13-byte minimum.
"""

from dataclasses import dataclass

from .records import mac_problem

PORT = 37774
DEFAULT_DEVICE = "boardtag-station"
DEFAULT_TIMEOUT = 5.0
DEFAULT_FLASH_TIMEOUT = 900.0

# What the board's service accepts (see boardtag(1)).
MIN_TEXT_BYTES = 13          # 12 bytes or fewer are refused by the board
MAX_DEVICE_CHARS = 31        # a token other than the last fits a 32-byte slot
SN_MAX_BYTES = 80            # the serial number field
MAC_DIGITS = 12              # the wire form of a MAC address
FLASH_DATA = "android"       # the only data that makes "flash" run the update
EXIT_WORD = "exit"           # ends the board's service wherever it appears
# A one-character serial number is the shortest text the station sends:
# "<device> sn X" must still reach MIN_TEXT_BYTES.
MIN_DEVICE_CHARS = MIN_TEXT_BYTES - len(" sn X")

FIELD_WORDS = ("sn", "mac1", "mac2")
COMMAND_WORDS = FIELD_WORDS + ("flash", "stop")
BATCH_COLUMNS = ("host",) + FIELD_WORDS + ("flash",)

HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


class Refused(ValueError):
    """A value or command the protocol cannot carry; nothing was sent."""



# ---------------------------------------------------------------------------
# Validation and command texts

def _plain_token(what, value):
    """Refuse anything but printable ASCII without spaces.

    A space splits a token, a NUL ends the text, and the board keeps every
    other control character (tab, CR, LF) inside the token and so writes it
    into the EEPROM; none of them belongs in an identity field.
    """
    for ch in value:
        if not "\x21" <= ch <= "\x7e":
            if ch == " ":
                raise Refused(f"{what} {value!r} contains a space, which "
                              "would split the command text")
            raise Refused(f"{what} {value!r} contains {ch!r}; only printable "
                          "ASCII characters other than space can be sent")
    return value


def check_device_name(name):
    """Return the device name if every text built with it can be sent."""
    _plain_token("device name", name)
    if not MIN_DEVICE_CHARS <= len(name) <= MAX_DEVICE_CHARS:
        raise Refused(f"device name {name!r} has {len(name)} characters; it "
                      f"needs {MIN_DEVICE_CHARS} to {MAX_DEVICE_CHARS} so that "
                      f"every command text has at least {MIN_TEXT_BYTES} bytes "
                      "and the name fits the board's token slot")
    return name


def check_serial(value):
    """Return the serial number as sent: 1 to 80 printable characters."""
    _plain_token("serial number", value)
    if not value:
        raise Refused("empty serial number")
    if len(value) > SN_MAX_BYTES:
        raise Refused(f"serial number {value!r} has {len(value)} characters; "
                      f"the field holds at most {SN_MAX_BYTES}")
    return value


def normalise_mac(value):
    """Return the 12-digit wire form of a MAC address.

    Accepts "aabbccddeeff", "aa:bb:cc:dd:ee:ff" and "aa-bb-cc-dd-ee-ff";
    separators are dropped, the digits' case is kept as given.
    """
    digits = value
    for sep in ":-":
        if sep in value:
            groups = value.split(sep)
            if len(groups) != 6 or any(len(g) != 2 for g in groups):
                break
            digits = "".join(groups)
            break
    if len(digits) != MAC_DIGITS or not HEX_DIGITS.issuperset(digits):
        raise Refused(f"MAC address {value!r} is not 12 hexadecimal digits "
                      "(aabbccddeeff, aa:bb:cc:dd:ee:ff or aa-bb-cc-dd-ee-ff)")
    problem = mac_problem(digits)
    if problem:
        raise Refused(f"MAC address {value!r} is {problem}; a board's "
                      "address must be a unicast one")
    return digits


def command_data(word, value=None):
    """The data token for a command word, from the value the user gave."""
    if word == "sn":
        return check_serial(value)
    if word in ("mac1", "mac2"):
        return normalise_mac(value)
    if word == "flash":
        return FLASH_DATA
    raise Refused(f"no such command {word!r}")


def build_text(device, word, data):
    """The bytes of one command text, checked against what the board takes."""
    text = f"{check_device_name(device)} {word} {data}"
    if EXIT_WORD in text:
        raise Refused(f"command text {text!r} contains {EXIT_WORD!r}, which "
                      "would end the board's service")
    raw = text.encode("ascii")
    if len(raw) < MIN_TEXT_BYTES:
        raise Refused(f"command text {text!r} has {len(raw)} bytes; the board "
                      f"refuses fewer than {MIN_TEXT_BYTES}")
    return raw


@dataclass
class Command:
    """One exchange with a board: the log's field and value, and the bytes."""
    field: str
    value: str
    text: bytes
    timeout: float


def make_command(device, word, value, timeout, flash_timeout):
    if word == "stop":
        return Command("stop", EXIT_WORD, EXIT_WORD.encode(), timeout)
    data = command_data(word, value)
    wait = flash_timeout if word == "flash" else timeout
    return Command(word, data, build_text(device, word, data), wait)


