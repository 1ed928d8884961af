"""The bundles on the userlands boards run: Debian bullseye, bookworm and
trixie (Python 3.9, 3.11 and 3.13), as root filesystems of armhf and arm64
on the arm64 kernel board, where each bundle is installed by its install.sh
with BusyBox's tools and with Debian's, imported by the suite's own python3
from where the script put it, run along each module's main path against the
real gpio-sim and i2c-dev, and uninstalled; and the x86_64 build's modules
along the same paths on the simulated board under each suite's amd64
python3."""

import fcntl
import json
import os
import re
import subprocess
import textwrap

import pytest

from support import gpio, paths
from support.builds import require_module
from support.bundle import ARCHES, MODULES, SUFFIX
from support.scripts import BoardScript

SUITES = {"bullseye": "3.9", "bookworm": "3.11", "trixie": "3.13"}
SN = "KXR512B030-21070002"
OUT_LINE, IN_LINE, PINBUS_LINE, PINWATCH_LINE = 37, 38, 17, 18
# Under TCG every step is slow; these bounds only stop a test that hangs.
STEP_TIMEOUT = 300


@pytest.fixture(scope="session")
def rootfs():
    """rootfs(suite, arch) -> the root filesystem's directory, made by
    tools/rootfs.sh when it is missing (one worker at a time)."""
    def get(suite, arch):
        root = os.path.join(paths.ROOTFS_DIR, f"{suite}-{arch}")
        if not os.path.exists(os.path.join(root, ".packages")):
            os.makedirs(paths.ROOTFS_DIR, exist_ok=True)
            with open(os.path.join(paths.ROOTFS_DIR, ".test-lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                if os.path.exists(os.path.join(root, ".packages")):
                    return root       # made by a worker that held the lock first
                r = subprocess.run(["sh", os.path.join(paths.REPO, "tools", "rootfs.sh"),
                                    suite, arch, paths.ROOTFS_DIR],
                                   capture_output=True, text=True, timeout=900)
                assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
        return root

    return get


# Each module's main path: pinbus's levels and a collection run with its
# callback, pinwatch's callback on every edge, railmeter's register reads and
# a short sampling run. The host drives the edges while the script waits.
MAIN_PATHS = textwrap.dedent("""\
    import json, sys, time
    import pinbus, pinwatch, railmeter
    out = {"python": "%d.%d" % sys.version_info[:2],
           "files": sorted(m.__file__ for m in (pinbus, pinwatch, railmeter))}
    pinbus.write_gpio("37", "1")
    out["read"] = pinbus.read_gpio("38")
    calls, edges = [], []
    pinbus.set_callback(calls.append)
    pinbus.init_pinwatch("17", "both")
    pinbus.wait_interrupt("17", "2")
    pinbus.set_collect_flag()
    watched = pinwatch.GPIO("18", "both", edges.append)
    watched.wait_interrupt()
    print("armed", flush=True)
    sys.stdin.readline()
    out["calls"] = [c.decode() for c in calls]
    out["stamps"] = pinbus.get_timestamps()
    out["edges"] = list(edges)
    pinbus.stop_isr_thread()
    h = railmeter.I2CHandle(0x40)
    out["ids"] = [h.read_reg(0xFE), h.read_reg(0xFF)]
    try:
        h.start_sampling(2000, 20)
    except OSError:
        pass  # fewer than four CPUs: the run goes on unpinned
    deadline = time.monotonic() + 120
    while not h.is_sampling_complete() and time.monotonic() < deadline:
        time.sleep(0.01)
    out["samples"] = len(h.get_data())
    out["failed"] = h.failed_reads()
    print("RESULT " + json.dumps(out), flush=True)
    """)


def run_main_paths(board, start_script, argv, env, version, files):
    """MAIN_PATHS run by the interpreter of argv on board; files: where its
    modules must come from."""
    board.gpio.set_level(IN_LINE, 1)
    script = start_script(board, MAIN_PATHS,
                          launch=lambda b, path: BoardScript(b, [*argv, str(path)], env))
    script.wait_line("armed")
    gpio.wait_blocked(board, PINBUS_LINE, timeout=60.0)
    pinbus_edges = gpio.drive_edges(board, PINBUS_LINE, 3, timeout=60.0)
    gpio.wait_blocked(board, PINWATCH_LINE, timeout=60.0)
    gpio.drive_edges(board, PINWATCH_LINE, 2, timeout=60.0)
    script.send()
    out = json.loads(script.wait_line("RESULT ", timeout=STEP_TIMEOUT)[0][len("RESULT "):])
    assert script.finish(expect_status=None).returncode == 0
    assert out["python"] == version
    assert out["files"] == sorted(files)
    state = board.gpio.state(OUT_LINE)
    assert (state["direction"], state["value"]) == ("out", 1)
    assert out["read"] == 1
    assert out["calls"] == ["1\n"]
    assert len(out["stamps"]) == 2
    gpio.assert_stamps_follow_edges(board, PINBUS_LINE, out["stamps"], pinbus_edges)
    assert out["edges"] == ["1\n", "0\n"]
    assert out["ids"] == [0x5449, 0x2260]
    assert (out["samples"], out["failed"]) == (20, 0)


# -- the arm64 kernel board, armhf and arm64 userlands -----------------------

TOOLS = {
    # BusyBox's sh runs its own applets; /usr/bin holds only what it lacks.
    "busybox": ("/bin/sh", "/bin:/usr/bin"),
    # dash and coreutils, grep and sed, with no BusyBox on PATH.
    "debian": ("/usr/bin/dash", "/usr/sbin:/usr/bin"),
}


def board_sh(board, shell, path, *args):
    return board.run([shell, *args], env={"PATH": path, "LC_ALL": "C"},
                     capture_output=True, text=True, timeout=STEP_TIMEOUT)


@pytest.mark.long
@pytest.mark.parametrize("board_kind", ["kernel-arm64"], indirect=True)
@pytest.mark.parametrize("suite", list(SUITES))
@pytest.mark.parametrize("bundle_arch", list(ARCHES))
def test_bundle_on_a_debian_userland(bundle_arch, suite, rootfs, unpacked, make_board,
                                     start_script):
    version = SUITES[suite]
    board = make_board(sysroot=rootfs(suite, bundle_arch), eth0=False)
    site = f"/usr/local/lib/python{version}/dist-packages"
    install_sh = str(unpacked / "install.sh")
    for tools, (shell, path) in TOOLS.items():
        r = board_sh(board, shell, path, install_sh)
        assert r.returncode == 0, (tools, r.stdout, r.stderr)
        assert f"(Python {version}, {ARCHES[bundle_arch]['triplet']})" in r.stdout, (tools, r.stdout)
        assert f"pinbus, pinwatch, railmeter and powerrail in {site};" in r.stdout, \
            (tools, r.stdout)
        if tools == "busybox":
            # The suite's own python3 finds them where install.sh put them.
            run_main_paths(board, start_script, ["/usr/bin/python3"],
                           {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PYTHONDONTWRITEBYTECODE": "1"},
                           version, [f"{site}/{m}{SUFFIX}" for m in MODULES])
            r = board.run(["/usr/local/bin/boardtag", "sn", SN], capture_output=True,
                          timeout=STEP_TIMEOUT)
            assert r.returncode == 80, r   # its status is the count of bytes written
            assert board.eeprom.read(0, 80) == SN.encode() + bytes(80 - len(SN))
            # The capture tool, run as a command by the suite's python3,
            # finds powerrail and railmeter where install.sh put them.
            r = board.run(["/usr/local/bin/railcapture", "--help"], env={"PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=STEP_TIMEOUT)
            assert r.returncode == 0 and "usage: railcapture" in r.stdout, r
        else:
            r = board.run(["/usr/bin/python3", "-c", "import pinbus, pinwatch, railmeter"],
                          env={"PATH": "/usr/bin"}, capture_output=True, text=True,
                          timeout=STEP_TIMEOUT)
            assert r.returncode == 0, r.stderr
        r = board_sh(board, shell, path, install_sh, "--uninstall")
        assert r.returncode == 0, (tools, r.stdout, r.stderr)
        left = board.run(["/bin/busybox", "find", "/usr/local"], capture_output=True,
                         text=True, timeout=STEP_TIMEOUT)
        assert left.stdout.split() == ["/usr/local"], (tools, left.stdout)


# -- the simulated board, the x86_64 build -----------------------------------

@pytest.mark.parametrize("suite", list(SUITES))
def test_x86_64_modules_under_each_python(suite, rootfs, make_board, start_script):
    version = SUITES[suite]
    root = rootfs(suite, "amd64")
    subdirs = {m: "railmeter" if m == "railmeter" else "gpio" for m in MODULES}
    for module, subdir in subdirs.items():
        require_module("plain", subdir, module)
    files = [f"{paths.BUILD_DIR}/{subdir}/{m}{SUFFIX}" for m, subdir in subdirs.items()]
    # The suite's interpreter, with its standard library as its home, run by
    # its own dynamic loader and libraries; by the host's C library where
    # the suite's is older than the build needs (the build machine's glibc
    # versions its pthread functions).
    libdirs = [f"{root}/usr/lib/x86_64-linux-gnu"]
    loader = os.path.join(root, "usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")
    if libc_version(root) < max(glibc_needed(f) for f in files):
        libdirs.insert(0, "/lib/x86_64-linux-gnu")
        loader = "/lib64/ld-linux-x86-64.so.2"
    python = [loader, "--library-path", ":".join(libdirs),
              os.path.join(root, "usr", "bin", f"python{version}"), "-s"]
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "PYTHONDONTWRITEBYTECODE": "1",
           "PYTHONHOME": os.path.join(root, "usr"),
           "PYTHONPATH": f"{paths.BUILD_DIR}/gpio:{paths.BUILD_DIR}/railmeter"}
    run_main_paths(make_board(), start_script, python, env, version, files)


def libc_version(root):
    """(major, minor) of the root filesystem's glibc."""
    with open(os.path.join(root, ".packages")) as f:
        v = re.search(r"^libc6_(\d+)\.(\d+)", f.read(), re.M)
    return int(v[1]), int(v[2])


def glibc_needed(path):
    """The newest glibc symbol version a shared object needs."""
    out = subprocess.run(["readelf", "-W", "--dyn-syms", path], check=True, capture_output=True,
                         text=True, timeout=30).stdout
    return max((int(a), int(b)) for a, b in re.findall(r"@GLIBC_(\d+)\.(\d+)", out))
