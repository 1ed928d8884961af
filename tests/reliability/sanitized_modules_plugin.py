"""pytest plugin (-p sanitized_modules_plugin) that runs the GPIO and
railmeter suites' scenario scripts with the AddressSanitizer and
UndefinedBehaviorSanitizer build of the modules, whatever build a test asks
for. Sanitizer reports go to files under $REL_SANITIZER_LOG_DIR, which the
test that runs the suites this way checks; halt_on_error also fails the
scenario itself."""

import os
import sys

LOG_DIR = os.environ["REL_SANITIZER_LOG_DIR"]


def _sanitized(original):
    def scenario_env(asan=True):
        env = original(True)
        env["ASAN_OPTIONS"] += f":log_path={LOG_DIR}/asan"
        env["UBSAN_OPTIONS"] += f":log_path={LOG_DIR}/ubsan"
        return env
    return scenario_env


def pytest_collection_finish(session):
    for name in ("gpio_scenarios", "railmeter_scenarios"):
        module = sys.modules.get(name)
        if module is not None and not getattr(module, "_sanitized", False):
            module.scenario_env = _sanitized(module.scenario_env)
            module._sanitized = True
