"""Fixtures of the pinbus and pinwatch tests: scenario scripts run inside a
board, each in an interpreter process of its own."""

import textwrap

import pytest

from support.builds import require_module
from support.gpio import PRELUDE


@pytest.fixture
def gpio_board(make_board):
    """A board with the GPIO device only."""
    return make_board(eth0=False, i2c=False)


@pytest.fixture
def scenario(start_script):
    """scenario(board, body, asan=False) -> BoardScript running PRELUDE +
    body with the GPIO modules; ended at teardown."""
    def start(board, body, *, asan=False):
        kind = "asan" if asan else "plain"
        if asan:
            require_module(kind, "gpio", "pinwatch")
        return start_script(board, PRELUDE + textwrap.dedent(body), kind=kind, subdirs=("gpio",))

    return start
