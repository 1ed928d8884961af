"""The runner of scripts inside a board (boardsim.scripts)."""

from boardsim.scripts import (RESULT_TAG, RUN_TIMEOUT, BoardScript, Outcome,  # noqa: F401
                              module_script, parse_results, run_py)
