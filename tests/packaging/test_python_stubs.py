"""The stubs of the kit's pure-Python modules (powerrail, railcapture)
against the modules themselves, by mypy's stubtest, which also type-checks
the stubs."""

import os
import subprocess
import sys

from support import paths
from support.builds import require_module
from support.prerequisites import lacking


def test_stubtest_agrees_with_the_python_modules(tmp_path):
    if subprocess.run([sys.executable, "-c", "import mypy.stubtest"], capture_output=True).returncode:
        lacking("mypy is not installed (tools/install-deps.sh installs python3-mypy)")
    # The build directory holds them beside the railmeter they import.
    require_module("plain", "railmeter", "railmeter")
    env = dict(os.environ, MYPYPATH=os.path.join(paths.REPO, "stubs"),
               PYTHONPATH=os.path.join(paths.BUILD_DIR, "railmeter"))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
                        "powerrail", "railcapture"], env=env, capture_output=True, text=True,
                       timeout=240, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
