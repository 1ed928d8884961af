"""boardtag-station(1) renders cleanly and documents the station client as built."""

import re
import shutil
import subprocess

import pytest

from pathlib import Path

from boardtag_station import records as station_records

from support import manpage
from support.prerequisites import lacking

pytestmark = pytest.mark.host

MANPAGE = Path(__file__).resolve().parents[2] / "docs" / "boardtag-station.1"


def test_renders_without_warnings():
    if shutil.which("groff") is None:
        lacking("groff is not installed (tools/install-deps.sh installs groff-base)")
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


def test_documented_lists_are_the_programs(station):
    options = sorted(a.option_strings[-1] for a in station.make_parser()._actions
                     if a.option_strings and a.option_strings[-1] != "--help")
    assert sorted(tag[0] for tag in manpage.tags(manpage.section(MANPAGE, "OPTIONS"))) == options
    commands = [word for tag in manpage.tags(manpage.section(MANPAGE, "COMMANDS")) for word in tag]
    assert commands == list(station.COMMAND_WORDS)
    statuses = sorted({value for name, value in vars(station).items()
                       if name.startswith("EXIT_") and isinstance(value, int)})
    assert [int(tag[0]) for tag in manpage.tags(manpage.section(MANPAGE, "EXIT STATUS"))] \
        == statuses

    log = manpage.section(MANPAGE, "OPTIONS")
    assert manpage.bold_between(log, "header row when the file is new", ".I run") \
        == list(station.LOG_COLUMNS)
    assert sorted(manpage.bold_between(log, "is one of", "A failed")) \
        == sorted(station.RESULT_STATUS)
    assert manpage.bold_between(manpage.section(MANPAGE, "BATCH FILES"), "names the columns",
                                "(yes or no)") == list(station.BATCH_COLUMNS)


def test_documented_records_export_is_the_programs():
    export = manpage.section(MANPAGE, "RECORDS EXPORT")
    assert manpage.bold_between(export, "to standard output as CSV", "and of the run") \
        + manpage.bold_between(export, "and of the run", "It only reads") \
        == list(station_records.EXPORT_COLUMNS)
    states = (station_records.OK, station_records.FAILED, station_records.RELEASED,
              station_records.CLAIMED)
    assert manpage.bold_between(export, ".I state", "a result is one of") == list(states)
    assert manpage.bold_between(export, "log's, or") \
        == [station_records.PENDING, station_records.SENT]
