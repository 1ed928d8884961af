"""boardtag-station(1) renders cleanly and documents the station client as built."""

import re
import shutil
import subprocess

import pytest

from pathlib import Path

MANPAGE = Path(__file__).resolve().parents[2] / "docs" / "boardtag-station.1"


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff not installed")
def test_renders_without_warnings():
    done = subprocess.run(["groff", "-man", "-ww", "-z", str(MANPAGE)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    assert done.stderr == ""


def test_documents_every_option_result_and_status(station):
    # Dashes are escaped in roff source.
    text = MANPAGE.read_text().replace("\\-", "-")
    options = [a.option_strings[-1]
               for a in station.make_parser()._actions if a.option_strings]
    results = list(station.RESULT_STATUS)
    statuses = [f".B {value}\n" for name, value in vars(station).items()
                if name.startswith("EXIT_") and value]
    for name in [*options, *station.COMMAND_WORDS, *station.BATCH_COLUMNS,
                 *station.LOG_COLUMNS, *results, *statuses]:
        if name != "--help":
            assert name in text, name


def test_meson_installs_every_module_of_the_package():
    """pip installs what station/meson.build names: a module left out there
    is missing from every installed station."""
    station = Path(__file__).resolve().parents[2] / "station"
    build = (station / "meson.build").read_text()
    named = set(re.findall(r"'boardtag_station/([^']+\.py)'", build))
    assert named == {p.name for p in (station / "boardtag_station").glob("*.py")}
