"""Fixtures of the reliability tests: builds of boardtag and of the modules,
services whose output goes to a file, and module scenarios of any build."""

import textwrap

import pytest

from support.boardtag import LoggedService
from support.builds import boardtag_build, require_module
from support.gpio import PRELUDE


@pytest.fixture(params=["native", "asan"])
def service_tool(request):
    """The native and the sanitizer build of boardtag in turn."""
    return boardtag_build(request.param)


@pytest.fixture
def logged_service(tmp_path):
    """logged_service(board, tool, prefix=()) -> a listening LoggedService,
    ended at teardown."""
    services = []

    def start(board, tool, prefix=()):
        service = LoggedService(board, tool, tmp_path / f"service{len(services)}.log",
                                prefix=prefix)
        services.append(service)
        return service.wait_listening()

    yield start
    for service in services:
        service.stop()


@pytest.fixture
def module_scenario(start_script):
    """module_scenario(board, body, kind) -> BoardScript running PRELUDE +
    body with the modules of build kind ("plain", "asan", "tsan"); finish()
    also fails on any sanitizer report. Killed at teardown."""
    def start(board, body, kind, module="pinbus", subdir="gpio"):
        require_module(kind, subdir, module)
        return start_script(board, PRELUDE + textwrap.dedent(body), kind=kind,
                            subdirs=("gpio", "railmeter"), finish_timeout=120.0)

    return start

