"""The INA226 model's own test program (sim/chips/ina226_core_test.c), which
runs the chip both boards share on a clock of its own, at host speed; and
under the sanitizers, since its arithmetic is the kind that overflows."""

import os
import subprocess

import pytest

from support import paths
from support.builds import built_file

PROGRAM = "sim/chips/ina226_core_test"


@pytest.mark.parametrize("variable,build", [("BUILD_DIR", paths.BUILD_DIR),
                                            ("BUILD_SAN_DIR", paths.BUILD_SAN_DIR)],
                         ids=["plain", "asan"])
def test_the_chip_model_passes_its_checks(variable, build):
    program = built_file(variable, build, PROGRAM, "INA226 model test")
    env = dict(os.environ, UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
    r = subprocess.run([program], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "all checks passed" in r.stdout
