"""The quick lane (make check, BOARDKIT_LANE=check): the suite on the
simulated board with the native build alone. Left out, as not selected:
the long tests, every run on a kernel board, the bundle's tests, and every
test or case of another build (sanitizers, ThreadSanitizer, the ARM build,
the fuzzing build). make test runs them all."""

import os

LANE_VARIABLE = "BOARDKIT_LANE"
# Parameter values that name a build other than the native one, or a board
# other than the simulated one.
OTHER_BUILDS = {"asan", "tsan", "arm"}
KERNEL_BOARDS = {"kernel", "kernel-arm64"}
# Fixtures that bring another build: the bundle, the fuzzing target, the
# Debian root filesystems of the image matrix.
OTHER_BUILD_FIXTURES = {"bundle", "unpacked", "arm_script", "fuzzer", "rootfs"}
SANITIZER_RERUN = "test_sanitized_suites.py"


def _left_out(item):
    if item.get_closest_marker("long") is not None:
        return True
    if OTHER_BUILD_FIXTURES & set(item.fixturenames):
        return True
    if os.path.basename(str(item.fspath)) == SANITIZER_RERUN:
        return True
    params = getattr(getattr(item, "callspec", None), "params", {})
    if params.get("asan") is True or params.get("board_kind") in KERNEL_BOARDS:
        return True
    return any(isinstance(v, str) and v in OTHER_BUILDS for v in params.values())


def pytest_collection_modifyitems(config, items):
    if os.environ.get(LANE_VARIABLE) != "check":
        return
    left_out = [item for item in items if _left_out(item)]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if not _left_out(item)]
