"""Fixtures of the reliability tests: builds of boardtag and of the modules,
services whose output goes to a file, and module scenarios of any build."""

import os
import textwrap

import pytest

import rel_helpers
from boardtag_helpers import boardtag_build
from gpio_scenarios import PRELUDE



def missing(variable, why):
    """A build named by its variable must be there; one left out is skipped."""
    if os.environ.get(variable):
        pytest.fail(why)
    pytest.skip(why)


@pytest.fixture(params=["native", "asan"])
def service_tool(request):
    """The native and the sanitizer build of boardtag in turn."""
    return boardtag_build(request.param)


@pytest.fixture
def native_tool():
    return boardtag_build("native")


@pytest.fixture
def logged_service(tmp_path):
    """logged_service(board, tool, prefix=()) -> a listening LoggedService,
    ended at teardown."""
    services = []

    def start(board, tool, prefix=()):
        service = rel_helpers.LoggedService(board, tool, tmp_path / f"service{len(services)}.log",
                                            prefix=prefix)
        services.append(service)
        return service.wait_listening()

    yield start
    for service in services:
        service.stop()


@pytest.fixture
def module_scenario(tmp_path):
    """module_scenario(board, body, kind) -> ModuleScenario with the modules
    of build kind ("plain", "asan", "tsan"); killed at teardown."""
    started = []

    def start(board, body, kind, module="pinbus", subdir="gpio"):
        why = rel_helpers.module_build_missing(kind, subdir, module)
        if why:
            missing(rel_helpers.MODULE_BUILDS[kind][0], why)
        script = tmp_path / f"scenario{len(started)}.py"
        script.write_text(PRELUDE + textwrap.dedent(body))
        s = rel_helpers.ModuleScenario(board, script, kind)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()
