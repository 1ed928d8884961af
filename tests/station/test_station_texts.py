"""boardtag-station: which values become which command texts, and which are
refused before anything is sent."""

import pytest

# Station-side: no board and no root.
pytestmark = pytest.mark.host

DEV = "boardtag-station"
DEV8 = "station8"          # the shortest device name the client takes


@pytest.mark.parametrize("device, word, value, text", [
    (DEV, "sn", "KXR512B030-21070002", b"boardtag-station sn KXR512B030-21070002"),
    # The shortest text the station can build is exactly the board's minimum.
    (DEV8, "sn", "A", b"station8 sn A"),
    (DEV, "sn", "S" * 80, b"boardtag-station sn " + b"S" * 80),
    # Only the lower-case word ends the board's service.
    (DEV, "sn", "EXIT-1", b"boardtag-station sn EXIT-1"),
    (DEV, "mac1", "0a1B2c3D4e5F", b"boardtag-station mac1 0a1B2c3D4e5F"),
    (DEV, "mac1", "aa:bb:cc:dd:ee:ff", b"boardtag-station mac1 aabbccddeeff"),
    (DEV, "mac2", "AA-BB-CC-DD-EE-FF", b"boardtag-station mac2 AABBCCDDEEFF"),
    (DEV, "flash", None, b"boardtag-station flash android"),
    ("d" * 31, "mac2", "001122334455", b"d" * 31 + b" mac2 001122334455"),
])
def test_command_text(station, device, word, value, text):
    cmd = station.make_command(device, word, value, 5.0, 900.0)
    assert cmd.text == text
    assert len(cmd.text) >= station.MIN_TEXT_BYTES


# (value, reason) of serial numbers the station refuses
BAD_SERIALS = [
    ("KXR 512", "space"),
    ("KXR\t512", "'\\t'"),
    ("KXR512\n", "'\\n'"),
    ("KXR512\r", "'\\r'"),
    ("KXR\x00512", "'\\x00'"),
    ("KXR\x7f512", "'\\x7f'"),
    ("KXR-\u00e9", "printable ASCII"),
    ("KXRexit512", "'exit'"),
    ("exit", "'exit'"),
    ("", "empty"),
    ("S" * 81, "81 characters"),
]
# Addresses that are not 12 hexadecimal digits, by the word that takes them.
BAD_MACS = {
    "mac1": ["aabbccddeef", "aabbccddeeff0", "aabbccddeefg", "aabbccddeeff\n",
             "aa:bb-cc:dd:ee:ff", "aa:bb:cc:dd:eeff", "a:bb:cc:dd:ee:fff"],
    "mac2": ["aabb.ccdd.eeff", "\u0661" * 12, ""],   # U+0661: Arabic-Indic digits
}


@pytest.mark.parametrize("device, word, value, reason", [
    *[(DEV, "sn", value, reason) for value, reason in BAD_SERIALS],
    *[(DEV, word, value, "12 hexadecimal") for word, values in BAD_MACS.items() for value in values],
    ("station", "sn", "A", "7 characters"),
    ("d" * 32, "sn", "A", "32 characters"),
    ("my station", "sn", "A", "space"),
    ("exit-station", "mac1", "aabbccddeeff", "'exit'"),
])
def test_refused(station, device, word, value, reason):
    with pytest.raises(station.Refused) as caught:
        station.make_command(device, word, value, 5.0, 900.0)
    assert reason in str(caught.value)


def test_stop_sends_only_exit(station):
    cmd = station.make_command(DEV, "stop", None, 5.0, 900.0)
    assert cmd.text == b"exit"


def test_flash_waits_for_its_own_time_out(station):
    assert station.make_command(DEV, "flash", None, 5.0, 900.0).timeout == 900.0
    assert station.make_command(DEV, "sn", "A", 5.0, 900.0).timeout == 5.0
