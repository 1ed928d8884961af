"""Where the builds under test are: $BUILD_DIR, $BUILD_ARM_DIR and
$BUILD_SAN_DIR, defaulting to build, build-arm and build-asan in the repo."""

import os

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM_DIR = os.path.join(REPO, "sim")
BOARDSIM = os.path.join(SIM_DIR, "bin", "boardsim")


def _dir(variable, default):
    return os.path.abspath(os.environ.get(variable) or os.path.join(REPO, default))


BUILD_DIR = _dir("BUILD_DIR", "build")
BUILD_ARM_DIR = _dir("BUILD_ARM_DIR", "build-arm")
BUILD_SAN_DIR = _dir("BUILD_SAN_DIR", "build-asan")
BOARDSIMD = os.path.join(BUILD_DIR, "sim", "boardsimd", "boardsimd")
