"""Fixtures of the pinbus and pinwatch tests: scenario scripts run inside a
board, each in an interpreter process of its own."""

import textwrap

import pytest

from gpio_scenarios import PRELUDE, Scenario, asan_build_missing


@pytest.fixture
def gpio_board(make_board):
    """A board with the GPIO device only."""
    return make_board(eth0=False, i2c=False)


@pytest.fixture
def scenario(tmp_path):
    """scenario(board, body, asan=False) -> Scenario: writes PRELUDE + body to
    a script of its own and starts it in the board; ended at teardown."""
    started = []

    def start(board, body, *, asan=False):
        if asan and asan_build_missing():
            pytest.skip(asan_build_missing())
        script = tmp_path / f"scenario{len(started)}.py"
        script.write_text(PRELUDE + textwrap.dedent(body))
        s = Scenario(board, script, asan=asan)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()
