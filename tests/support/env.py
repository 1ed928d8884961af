"""The module environment of scripts inside a board (boardsim.modules)."""

from boardsim.modules import (LSAN_SUPPRESSIONS, PYTHON, SANITIZER_MARKS,  # noqa: F401
                              TSAN_SUPPRESSIONS, effective_kind, force_sanitized,
                              module_argv, module_env, runtime_library)
