"""boardtag(1) documents the commands the program has: the command words of
its command line (as its usage text gives them) and of its network service
(its command table)."""

import re
import subprocess
from pathlib import Path

import pytest

from support import manpage, paths

# The program's own texts and the page's source: no board.
pytestmark = pytest.mark.host

MANPAGE = Path(paths.REPO) / "docs" / "boardtag.1"


def test_documented_command_words_are_the_usage_texts(native_tool):
    # Without a command the program prints its usage before it opens
    # anything, so this runs on the host.
    r = subprocess.run(native_tool.argv(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 255
    usage = re.findall(r"^(?:usage:)? +boardtag (\w+)", r.stdout, re.MULTILINE)
    assert usage == ["sn", "mac1", "mac2", "eth", "help"], r.stdout
    assert [tag[0] for tag in manpage.tags(manpage.section(MANPAGE, "COMMANDS"))] == usage
    synopsis = manpage.section(MANPAGE, "SYNOPSIS")
    words = [manpage.bold_words(synopsis[i + 1])[0]
             for i, line in enumerate(synopsis) if line == ".SY boardtag"]
    assert words == usage


def test_documented_network_words_are_the_command_tables():
    source = (Path(paths.REPO) / "boardtag" / "protocol.cpp").read_text()
    table = source[source.index("func_handle_entry func_handle[]"):]
    table = table[:table.index("};")]
    words = [w for w in re.findall(r'\{"(\w*)",', table) if w]
    texts = manpage.section(MANPAGE, "Command texts")
    assert manpage.bold_between(texts, "I word", "compared case") == words
