"""Fixtures of the boardtag tests: every build of the program (native, static
ARM under qemu-arm-static, the sanitizer build), boards to run it on, and
services started on them."""

import os

import pytest

import paths
from boardtag_helpers import Service, Tool

# kind: (environment variable, build directory, command prefix)
_BUILDS = {
    "native": ("BUILD_DIR", paths.BUILD_DIR, ()),
    "arm": ("BUILD_ARM_DIR", paths.BUILD_ARM_DIR, ("qemu-arm-static",)),
    "asan": ("BUILD_SAN_DIR", paths.BUILD_SAN_DIR, ()),
}


def _tool(kind):
    variable, build, prefix = _BUILDS[kind]
    tool = Tool(kind, os.path.join(build, "boardtag", "boardtag"), prefix)
    if not os.access(tool.path, os.X_OK):
        # make test names every build; a build left out by hand is skipped.
        if os.environ.get(variable):
            pytest.fail(f"boardtag not built: {tool.path}")
        pytest.skip(f"no {kind} boardtag at {tool.path} (set {variable})")
    return tool


@pytest.fixture(params=list(_BUILDS))
def tool(request):
    """Every build of boardtag in turn."""
    return _tool(request.param)


@pytest.fixture
def native_tool():
    """The native build alone: the one a fault shim can be preloaded into."""
    return _tool("native")


@pytest.fixture
def arm_tool():
    return _tool("arm")


@pytest.fixture
def tagboard(make_board):
    """A fresh simulated board with an erased (0xFF) EEPROM."""
    return make_board()


@pytest.fixture
def start_service():
    """start_service(board, tool, args=("eth",), prefix=(), wait=True) -> a
    Service (listening unless wait=False); ended at teardown."""
    services = []

    def start(board, tool, args=("eth",), prefix=(), wait=True):
        service = Service(board, tool, args, prefix)
        services.append(service)
        return service.wait_listening() if wait else service

    yield start
    for service in services:
        service.stop()
