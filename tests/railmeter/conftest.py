"""Fixtures of the railmeter tests: scenario scripts run inside a board."""

import textwrap

import pytest

from railmeter_scenarios import PRELUDE, module_built, run_scenario


@pytest.fixture
def scenario(tmp_path):
    """scenario(board, body, asan=False, timeout=60, check=True) -> Outcome:
    writes PRELUDE + body to a script of its own and runs it in the board."""
    counter = iter(range(1000))

    def run(board, body, *, asan=False, timeout=60, check=True):
        if asan and not module_built(asan=True):
            pytest.skip("no sanitizer build of railmeter (make build-asan)")
        script = tmp_path / f"scenario{next(counter)}.py"
        script.write_text(PRELUDE + textwrap.dedent(body))
        return run_scenario(board, script, asan=asan, timeout=timeout, check=check)

    return run
