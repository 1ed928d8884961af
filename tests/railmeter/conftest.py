"""Fixtures of the railmeter tests: scenario scripts run inside a board."""

import textwrap

import pytest

from support.builds import require_module
from support.railmeter import PRELUDE


@pytest.fixture
def run_scenario(start_script):
    """run_scenario(board, body, asan=False, timeout=60, check=True) -> Outcome:
    runs PRELUDE + body in the board to its end. With check, it must exit 0
    and emit a result; under asan no sanitizer report may appear."""
    def run(board, body, *, asan=False, timeout=60, check=True):
        kind = "asan" if asan else "plain"
        if asan:
            require_module(kind, "railmeter", "railmeter")
        s = start_script(board, PRELUDE + textwrap.dedent(body), kind=kind,
                         subdirs=("railmeter",))
        out = s.finish(timeout, expect_status=0 if check else None)
        if check:
            assert out.result is not None, out.stdout + out.stderr
        return out

    return run
