"""The environment of a scenario interpreter inside the board: the built
modules on its path and, for a sanitized build, the sanitizer's runtime
preloaded into /usr/bin/python3, which is not built with it."""

import os
import subprocess


def runtime_library(name):
    """The path of one of gcc's runtime libraries, e.g. "libasan.so"."""
    out = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                         check=True, timeout=60)
    return os.path.realpath(out.stdout.strip())


def module_env(module_dirs, asan=False):
    env = {
        "PATH": "/usr/bin:/bin",
        "PYTHONPATH": ":".join(module_dirs),
        "PYTHONDONTWRITEBYTECODE": "1",
        "LC_ALL": "C",
    }
    if asan:
        env["LD_PRELOAD"] = runtime_library("libasan.so")
        # The interpreter keeps memory until exit; leaks are not what these
        # runs look for.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0:halt_on_error=1"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env
