"""Fixtures of the boardtag tests: every build of the program (native, static
ARM under qemu-arm-static, the sanitizer build), boards to run it on, and
services started on them."""

import pytest

from support.boardtag import Service
from support.builds import BOARDTAG_BUILDS, boardtag_build


@pytest.fixture(params=list(BOARDTAG_BUILDS))
def tool(request):
    """Every build of boardtag in turn."""
    return boardtag_build(request.param)


@pytest.fixture
def arm_tool():
    return boardtag_build("arm")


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
