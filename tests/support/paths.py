"""Where the builds under test are: every build directory is named by an
environment variable (make test sets them all) and defaults to its usual
directory in the repository."""

import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(REPO, "sim")
BOARDSIM = os.path.join(SIM_DIR, "bin", "boardsim")


def _dir(variable, default):
    return os.path.abspath(os.environ.get(variable) or os.path.join(REPO, default))


BUILD_DIR = _dir("BUILD_DIR", "build")
BUILD_ARM_DIR = _dir("BUILD_ARM_DIR", "build-arm")
BUILD_SAN_DIR = _dir("BUILD_SAN_DIR", "build-asan")
BUILD_TSAN_DIR = _dir("BUILD_TSAN_DIR", "build-tsan")
BUILD_FUZZ_DIR = _dir("BUILD_FUZZ_DIR", "build-fuzz")
BUNDLE_DIR = _dir("BUNDLE_DIR", "build-bundle")
ROOTFS_DIR = _dir("BUILD_ROOTFS_DIR", "build-rootfs")
BOARDSIMD = os.path.join(BUILD_DIR, "sim", "boardsimd", "boardsimd")
# The figures the reliability tests measure, written on every run; `make
# reliability-report` turns them into tests/RELIABILITY.md.
FIGURES_DIR = os.path.join(BUILD_DIR, "reliability", "figures")


def project_version():
    """The kit's version, as the top meson.build gives it."""
    import re
    with open(os.path.join(REPO, "meson.build")) as f:
        return re.search(r"version\s*:\s*'([^']+)'", f.read())[1]
