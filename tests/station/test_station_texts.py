"""boardtag-station: which values become which command texts, and which are
refused before anything is sent."""

import pytest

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


@pytest.mark.parametrize("device, word, value, reason", [
    (DEV, "sn", "KXR 512", "space"),
    (DEV, "sn", "KXR\t512", "'\\t'"),
    (DEV, "sn", "KXR512\n", "'\\n'"),
    (DEV, "sn", "KXR512\r", "'\\r'"),
    (DEV, "sn", "KXR\x00512", "'\\x00'"),
    (DEV, "sn", "KXR\x7f512", "'\\x7f'"),
    (DEV, "sn", "KXR-\u00e9", "printable ASCII"),
    (DEV, "sn", "KXRexit512", "'exit'"),
    (DEV, "sn", "exit", "'exit'"),
    (DEV, "sn", "", "empty"),
    (DEV, "sn", "S" * 81, "81 characters"),
    (DEV, "mac1", "aabbccddeef", "12 hexadecimal"),
    (DEV, "mac1", "aabbccddeeff0", "12 hexadecimal"),
    (DEV, "mac1", "aabbccddeefg", "12 hexadecimal"),
    (DEV, "mac1", "aabbccddeeff\n", "12 hexadecimal"),
    (DEV, "mac1", "aa:bb-cc:dd:ee:ff", "12 hexadecimal"),
    (DEV, "mac1", "aa:bb:cc:dd:eeff", "12 hexadecimal"),
    (DEV, "mac1", "a:bb:cc:dd:ee:fff", "12 hexadecimal"),
    (DEV, "mac2", "aabb.ccdd.eeff", "12 hexadecimal"),
    (DEV, "mac2", "\u0661" * 12, "12 hexadecimal"),   # Arabic-Indic digits
    (DEV, "mac2", "", "12 hexadecimal"),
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
