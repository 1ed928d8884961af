"""boardtag(1) renders cleanly and documents the station client as built."""

import shutil
import subprocess

import pytest

from pathlib import Path

import station_records

from support import manpage, paths
from support.prerequisites import lacking

pytestmark = pytest.mark.host

MANPAGE = Path(__file__).resolve().parents[2] / "docs" / "boardtag.1"


def test_renders_without_warnings():
    if shutil.which("groff") is None:
        lacking("groff is not installed (tools/install-deps.sh installs groff)")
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


# The station's page: its own, or the section of boardtag(1) it began as.
STATION_PAGE = next(p for p in (Path(paths.REPO) / "station" / "boardtag-station.1", MANPAGE)
                    if p.exists())


def station_section(*names):
    return manpage.section(STATION_PAGE, *names, *(n.upper() for n in names))


def test_documented_lists_are_the_programs(station):
    options = sorted(a.option_strings[-1] for a in station.make_parser()._actions
                     if a.option_strings and a.option_strings[-1] != "--help")
    assert sorted(tag[0] for tag in manpage.tags(station_section("Options"))) == options
    commands = [word for tag in manpage.tags(station_section("Commands")) for word in tag]
    assert commands == list(station.COMMAND_WORDS)
    statuses = sorted({value for name, value in vars(station).items()
                       if name.startswith("EXIT_") and isinstance(value, int)})
    assert [int(tag[0]) for tag in manpage.tags(
        station_section("Exit status of boardtag-station", "Exit status"))] == statuses

    log = station_section("Options")
    assert manpage.bold_between(log, "header row when the file is new", ".I run") \
        == list(station.LOG_COLUMNS)
    assert sorted(manpage.bold_between(log, "is one of", "another board holds a value")) \
        == sorted(station.RESULT_STATUS)
    assert manpage.bold_between(station_section("Batch files"), "names the columns", "(yes or no)") \
        == list(station.BATCH_COLUMNS)


def test_documented_records_export_is_the_programs(station):
    export = station_section("Records export")
    assert manpage.bold_between(export, "to standard output as CSV", ".I state") \
        == list(station_records.EXPORT_COLUMNS)
    states = (station_records.OK, station_records.FAILED, station_records.CLAIMED)
    assert manpage.bold_between(export, ".I state", "the station stopped") == list(states)
    assert manpage.bold_between(export, "log's, or") \
        == [station_records.PENDING, station_records.SENT]
