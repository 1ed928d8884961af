"""pytest plugin (-p support.sanitized_modules) that runs the GPIO and
railmeter suites' scenario scripts with the AddressSanitizer and
UndefinedBehaviorSanitizer build of the modules (and LeakSanitizer at each
script's exit), whatever build a test asks for. Sanitizer reports go to files under $REL_SANITIZER_LOG_DIR, which the
test that runs the suites this way checks; halt_on_error also fails the
scenario itself."""

import os

from support import env


def pytest_configure(config):
    env.force_sanitized(os.environ["REL_SANITIZER_LOG_DIR"])
