"""Fixtures of the boardtag tests: every build of the program (native, static
ARM under qemu-arm-static, the sanitizer build when there is one), boards to
run it on, and services started on them."""

import os
import sys

import pytest

from boardtag_helpers import REPO, Service, Tool, build_dir

_BUILDS = {
    "native": ("BUILD_DIR", os.path.join(REPO, "build"), ()),
    "arm": ("BUILD_ARM_DIR", None, ("qemu-arm-static",)),
    "asan": ("BUILD_SAN_DIR", None, ()),
}


def _tool(kind):
    variable, default, prefix = _BUILDS[kind]
    build = build_dir(variable, default)
    if build is None:
        pytest.skip(f"{variable} not set (make test sets it)")
    tool = Tool(kind, os.path.join(build, "boardtag", "boardtag"), prefix)
    assert os.access(tool.path, os.X_OK), f"boardtag not built: {tool.path}"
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
def new_board(request):
    """new_board(**Board options) -> a fresh simulated board, closed at
    teardown; the suite's make_board where tests/conftest.py provides one."""
    try:
        return request.getfixturevalue("make_board")
    except pytest.FixtureLookupError:
        pass
    sys.path.insert(0, os.path.join(REPO, "sim"))
    from boardsim import Board

    boards = []

    def make(**options):
        board = Board(**options)
        boards.append(board)
        return board

    request.addfinalizer(lambda: [b.close() for b in reversed(boards)])
    return make


@pytest.fixture
def tagboard(new_board):
    """A fresh simulated board with an erased (0xFF) EEPROM."""
    return new_board()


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
