"""boardtag's command line: exact output, exit status and EEPROM contents."""

import pytest

from support.boardtag import ERASED, WRITE_FAILED, read_image, run, write_image

USAGE = (b"usage: boardtag sn KXR512B030-21070002\n"
         b"       boardtag mac1 XXXXXXXXXXXX\n"
         b"       boardtag mac2 XXXXXXXXXXXX\n"
         b"       boardtag eth\n"
         b"       boardtag help\n")
USAGE_ERROR = b"\ncommand usage error!\n" + USAGE
OPEN_FAILED = (b"eeprom_open: can't Open at24c02 eeprom !!!\r\n"
               b"boardtag: open eeprom failed !!!\r\n")

# Command lines that write nothing: (arguments, stdout, exit status).
NO_WRITE_CASES = [
    ([], USAGE_ERROR, 255),
    (["sn", "ABC", "extra"], USAGE_ERROR, 255),
    (["help", "a", "b"], USAGE_ERROR, 255),
    (["help"], USAGE, 0),
    (["help", "ignored"], USAGE, 0),
    (["SN", "ABC"], USAGE_ERROR, 255),
    (["Help"], USAGE_ERROR, 255),
    (["frobnicate", "x"], USAGE_ERROR, 255),
    (["sn"], USAGE_ERROR, 255),
    (["mac1"], USAGE_ERROR, 255),
    (["mac2"], USAGE_ERROR, 255),
    (["sn", "S" * 81], b"error: serial number longer than 80 bytes.\n", 255),
    (["mac1", "M" * 25], b"error: mac1 address longer than 24 bytes.\n", 255),
    (["mac2", "00:11:22:33:44:55:66:77:8"], b"error: mac2 address longer than 24 bytes.\n", 255),
]


@pytest.mark.fuse_only("the EEPROM file's access counts")
@pytest.mark.parametrize("args,stdout,status", NO_WRITE_CASES,
                         ids=[" ".join(c[0])[:20] or "no-args" for c in NO_WRITE_CASES])
def test_command_line_without_write(tagboard, tool, args, stdout, status):
    assert run(tagboard, tool, *args) == (status, stdout)
    assert read_image(tagboard) == ERASED
    # A valid argument count opens the device, whatever the word; nothing is written.
    stats = tagboard.eeprom.stats()
    assert (stats["opens"], stats["writes"]) == (1 if len(args) in (1, 2) else 0, 0)


# Successful writes: (arguments, field offset, field bytes, exit status).
WRITE_CASES = [
    (["sn", "ABC"], 0, b"ABC" + bytes(77), 80),
    (["sn", "KXR512B030-21070002"], 0, b"KXR512B030-21070002" + bytes(61), 80),
    (["sn", ""], 0, bytes(80), 80),
    (["sn", "S" * 80], 0, b"S" * 80, 80),
    (["sn", "eth"], 0, b"eth" + bytes(77), 80),
    (["mac1", "001122AABBCC"], 80, b"001122AABBCC" + bytes(12), 24),
    (["mac1", "M" * 24], 80, b"M" * 24, 24),
    (["mac2", "00:11:22:AA:BB:CC"], 112, b"00:11:22:AA:BB:CC" + bytes(7), 24),
    (["mac2", "001122aabbcc"], 112, b"001122aabbcc" + bytes(12), 24),
    (["sn", "\u00e9t\u00e9"], 0, "\u00e9t\u00e9".encode() + bytes(75), 80),
]


@pytest.mark.fuse_only("the EEPROM file's write log")
@pytest.mark.parametrize("args,offset,field,status", WRITE_CASES,
                         ids=[f"{c[0][0]}-{len(c[2].rstrip(bytes(1)))}" for c in WRITE_CASES])
def test_command_line_write(tagboard, tool, args, offset, field, status):
    assert run(tagboard, tool, *args) == (status, b"")
    expected = ERASED[:offset] + field + ERASED[offset + len(field):]
    assert read_image(tagboard) == expected
    # The whole field in one write at its offset.
    log = [(w["offset"], w["length"], w["count"]) for w in tagboard.eeprom.write_log()]
    assert log == [(offset, len(field), len(field))]


@pytest.mark.kernel(tool="native")
def test_fields_are_independent_and_gaps_untouched(tagboard, tool):
    """Each write replaces its whole field and nothing else; a shorter value
    clears what is left of a longer one; bytes 104-111 and 136-255 keep
    whatever they held."""
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(256))
    write_image(tagboard, pattern)
    steps = [
        (["sn", "S" * 80], 80),
        (["mac1", "AABBCCDDEEFF"], 24),
        (["mac2", "112233445566"], 24),
        (["sn", "short"], 80),
        (["mac1", "X" * 24], 24),
        (["mac1", "0A0B0C0D0E0F"], 24),
    ]
    for args, status in steps:
        assert run(tagboard, tool, *args) == (status, b"")
    image = read_image(tagboard)
    assert image[0:80] == b"short" + bytes(75)
    assert image[80:104] == b"0A0B0C0D0E0F" + bytes(12)
    assert image[104:112] == pattern[104:112]
    assert image[112:136] == b"112233445566" + bytes(12)
    assert image[136:256] == pattern[136:256]


@pytest.mark.fuse_only("fault injection")
def test_open_failure_for_every_command_that_opens(tagboard, tool):
    """Only a valid argument count opens the device: a usage error still works
    while the device refuses to open, "help" and writes do not."""
    tagboard.eeprom.fail_open(100)
    assert run(tagboard, tool) == (255, USAGE_ERROR)
    assert run(tagboard, tool, "a", "b", "c") == (255, USAGE_ERROR)
    for args in (["help"], ["help", "x"], ["sn", "ABC"], ["mac1", "001122334455"],
                 ["eth"], ["SN", "x"]):
        assert run(tagboard, tool, *args) == (255, OPEN_FAILED), args
    assert read_image(tagboard) == ERASED


@pytest.mark.fuse_only("fault injection")
@pytest.mark.parametrize("args", [["sn", "ABC"], ["mac1", "001122334455"],
                                  ["mac2", "001122334455"]])
def test_write_failure(tagboard, tool, args):
    tagboard.eeprom.fail_writes(1)
    assert run(tagboard, tool, *args) == (255, WRITE_FAILED)
    assert read_image(tagboard) == ERASED
    # The fault was a single one: the same command then goes through.
    assert run(tagboard, tool, *args)[0] in (80, 24)
