"""The GPIO and railmeter integration suites again, every scenario with the
AddressSanitizer plus UndefinedBehaviorSanitizer build of the modules loaded
into /usr/bin/python3 (libasan preloaded, halt_on_error, LeakSanitizer at
exit: see support.env). boardtag's own suite
already runs its sanitizer build; the long runs (the pinwatch stress, the
million-sample run) have sanitizer variants of their own or would only repeat
the plain run slowly, and are left out here."""

import os
import re
import subprocess

import pytest

from support import figures, paths
from support.builds import require_module

SUITES = ["tests/gpio", "tests/railmeter"]
LEFT_OUT = "not million and not stress"


@pytest.mark.timeout(1200)
def test_module_suites_with_sanitized_modules(tmp_path):
    for module, subdir in (("pinbus", "gpio"), ("pinwatch", "gpio"), ("railmeter", "railmeter")):
        require_module("asan", subdir, module)
    logs = tmp_path / "sanitizer-logs"
    logs.mkdir()
    # The plugin loads before pytest.ini's pythonpath applies: it and the
    # simulator it imports need theirs.
    env = dict(os.environ, REL_SANITIZER_LOG_DIR=str(logs),
               PYTHONPATH=os.pathsep.join([os.path.dirname(paths.SUPPORT_DIR), paths.SIM_DIR]),
               BUILD_DIR=paths.BUILD_DIR, BUILD_SAN_DIR=paths.BUILD_SAN_DIR)
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p", "support.sanitized_modules",
                        "-p", "no:cacheprovider", "-q", "-n", "2", "-k", LEFT_OUT, *SUITES],
                       cwd=paths.REPO, env=env, capture_output=True, text=True, timeout=1100)
    reports = {p.name: p.read_text(errors="replace")[:4000] for p in logs.iterdir()}
    assert reports == {}
    assert r.returncode == 0, r.stdout[-6000:]
    passed = int(re.search(r"(\d+) passed", r.stdout).group(1))
    assert "failed" not in r.stdout.splitlines()[-1]
    figures.record("test_sanitized_suites", **{"asan_ubsan.module_suite_tests_passed": passed,
                                               "asan_ubsan.module_suite_reports": 0})
