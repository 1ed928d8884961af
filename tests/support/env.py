"""The module environment of scripts inside a board (boardsim.modules)."""

from boardsim.modules import (PYTHON, SANITIZER_MARKS, TSAN_SUPPRESSIONS,  # noqa: F401
                              effective_kind, force_sanitized, module_argv, module_env,
                              runtime_library)
