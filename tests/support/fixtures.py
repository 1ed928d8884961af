"""Fixtures every test directory may use (loaded by tests/conftest.py):
simulated boards, and the factory of scripts run inside them. A test
directory's conftest.py adapts the script factory to its own scenarios."""

import os

import pytest
from boardsim import Board
from boardsim.kernel_board import KernelBoard, default_kernel_dir

from support import paths
from support.builds import boardtag_build, dispatcher_fuzzer, missing
from support.prerequisites import lacking
from support.scripts import module_script

# The boards a test can run on: the simulated one always; the real kernel's
# devices in a virtual machine for the tests marked "kernel" (x86_64, or
# kernel(arch="arm64") for the board's own architecture, "kernel-arm64").
KERNEL_KINDS = {"x86_64": "kernel", "arm64": "kernel-arm64"}


def kernel_arch(board_kind):
    """The architecture of a kernel board kind, None for the simulated board."""
    for arch, kind in KERNEL_KINDS.items():
        if kind == board_kind:
            return arch
    return None


def _why_no_board():
    if os.geteuid() != 0:
        return "the simulated board needs root (namespaces and FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "the simulated board needs /dev/fuse"
    return None


# A test needs a board, and so root, when it takes a board fixture or is not
# marked "host" (the simulator's own tests start boards through boardsim).
BOARD_FIXTURES = {"board", "make_board"}


def _needs_board(item):
    if BOARD_FIXTURES & set(item.fixturenames):
        return True
    return item.get_closest_marker("host") is None


def pytest_runtest_setup(item):
    reason = _why_no_board()
    if reason and _needs_board(item):
        lacking(reason)


def _kernel_mark_unused(item):
    """Whether item is marked "kernel" (and not kept to the simulated board by
    fuse_only) yet takes no board fixture, so never runs on a kernel board."""
    return (item.get_closest_marker("kernel") is not None
            and item.get_closest_marker("fuse_only") is None
            and "board_kind" not in item.fixturenames)


def pytest_collection_modifyitems(config, items):
    unused = [item.nodeid for item in items if _kernel_mark_unused(item)]
    if unused:
        raise pytest.UsageError("marked kernel but never on a kernel board (no board fixture): "
                                + ", ".join(unused))
    # A "kernel" mark may name the parameters its kernel-board run keeps, as
    # kernel(tool="native"), and the ids of the cases it keeps, as
    # kernel(cases=("sn", "mac1")): the others run on the FUSE board only.
    kept = []
    for item in items:
        if _kernel_run_left_out(item):
            config.hook.pytest_deselected(items=[item])
        else:
            kept.append(item)
    items[:] = kept
    # The long tests go first: with --dist loadgroup every test is a work
    # unit of its own and the first units go to different workers, so the
    # long ones run side by side from the start instead of last on one.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


def _kernel_run_left_out(item):
    callspec = getattr(item, "callspec", None)
    if callspec is None or kernel_arch(callspec.params.get("board_kind")) is None:
        return False
    mark = item.get_closest_marker("kernel")
    if mark is None:  # a kernel-only test names its board kind itself
        return False
    wanted = dict(mark.kwargs)
    wanted.pop("arch", None)
    cases = wanted.pop("cases", None)
    if cases is not None and not any(callspec.id == case or callspec.id.endswith(f"-{case}")
                                     or callspec.id.startswith(f"{case}-") for case in cases):
        return True
    return any(callspec.params.get(name) != value for name, value in wanted.items())


def pytest_generate_tests(metafunc):
    if "board_kind" not in metafunc.fixturenames:
        return
    mark = metafunc.definition.get_closest_marker("kernel")
    if mark is None or metafunc.definition.get_closest_marker("fuse_only") is not None:
        return
    # The suites' rerun with the sanitizer build of the modules stays on the
    # simulated board: the kernel runs show the kernel, not the modules again.
    if metafunc.config.pluginmanager.has_plugin("support.sanitized_modules"):
        return
    kind = KERNEL_KINDS[mark.kwargs.get("arch", "x86_64")]
    metafunc.parametrize("board_kind", ("fuse", kind), indirect=True)


@pytest.fixture
def board_kind(request):
    """"fuse" (the simulated board), or "kernel" ("kernel-arm64") for the
    second run of a test marked "kernel"."""
    return getattr(request, "param", "fuse")


@pytest.fixture(scope="session")
def build_dir():
    return paths.BUILD_DIR


@pytest.fixture
def make_board(board_kind):
    """make_board(**Board keywords) -> a running board, closed after the test:
    the simulated Board, or for a kernel board kind a KernelBoard with the
    same API where the real kernel has it."""
    boards = []

    def make(**kw):
        kw.setdefault("build_dir", paths.BUILD_DIR)
        arch = kernel_arch(board_kind)
        if arch is not None:
            kernel_dir = default_kernel_dir(arch)
            if not os.path.exists(os.path.join(kernel_dir, "initramfs.cpio.gz")):
                missing("BUILD_KERNEL_DIR", f"no board kernel in {kernel_dir} (make kernels)")
            board = KernelBoard(arch=arch, **kw)
        else:
            board = Board(**kw)
        boards.append(board)
        return board

    yield make
    for board in reversed(boards):
        board.close()


@pytest.fixture
def board(make_board):
    """A fresh default board: eth0, /dev/i2c-3, update script "exit:0"."""
    return make_board()


@pytest.fixture
def native_tool():
    """The native build of boardtag alone: the one a fault shim can be
    preloaded into."""
    return boardtag_build("native")


@pytest.fixture
def fuzzer():
    """The dispatcher's libFuzzer target (make build-fuzz)."""
    return dispatcher_fuzzer()


@pytest.fixture
def start_script(tmp_path):
    """start_script(board, source, launch=module_script, **launch keywords)
    -> a running BoardScript: source is written to a script of its own and
    launch(board, script, **keywords) starts it (by default /usr/bin/python3
    with the modules of one build: kind=, subdirs=). Killed at teardown."""
    started = []

    def start(board, source, *, launch=module_script, **kw):
        script = tmp_path / f"script{len(started)}.py"
        script.write_text(source)
        s = launch(board, script, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        s.kill()
