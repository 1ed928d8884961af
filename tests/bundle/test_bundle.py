"""The board bundles (armhf and arm64): what each tarball holds, the ELF
types of its programs, and its binaries at work on the simulated board
under qemu-user (railmeter only up to its error paths: qemu-user does not
translate the i2c-dev ioctls), and the armhf ones natively on the arm64
kernel board."""

import hashlib
import json
import os
import re
import struct
import subprocess
import textwrap
import time

import pytest

from support import gpio
from support.bundle import ARCHES, MODULES, PURE, SUFFIX, top
from support.gpio import wait_blocked

# The same files in both architectures' bundles.
EXPECTED_FILES = {"SHA256SUMS", "VERSION", "install.sh", "bin/boardtag", "bin/railcapture",
                  "man/man1/boardtag.1", "service/boardtag.init", "service/boardtag.service"} | {
    f"python3/{m}{ext}" for m in PURE for ext in (".py", ".pyi")} | {
    f"python3/{m}{ext}" for m in MODULES for ext in (SUFFIX, ".pyi")}

EM_ARM = 40
ET_EXEC, ET_DYN = 2, 3
PT_DYNAMIC, PT_INTERP = 2, 3
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_HARD = 0x400


def elf_header(path):
    """(class, type, machine, flags, segment types) of a little-endian ELF
    file."""
    with open(path, "rb") as f:
        head = f.read(64)
        assert head[:4] == b"\x7fELF", path
        ei_class, ei_data = head[4], head[5]
        assert ei_data == 1, f"{path}: not little-endian"
        if ei_class == 1:
            e_type, e_machine, _, _, e_phoff, _, e_flags, _, e_phentsize, e_phnum = \
                struct.unpack_from("<HHIIIIIHHH", head, 16)
        else:
            e_type, e_machine, _, _, e_phoff, _, e_flags, _, e_phentsize, e_phnum = \
                struct.unpack_from("<HHIQQQIHHH", head, 16)
        segments = []
        for i in range(e_phnum):
            f.seek(e_phoff + i * e_phentsize)
            segments.append(struct.unpack("<I", f.read(4))[0])
    return ei_class, e_type, e_machine, e_flags, segments


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True, timeout=30).stdout


def test_tarball_holds_the_kit_and_its_manifest(bundle, bundle_arch, unpacked):
    import tarfile
    name_top, expected = top(bundle_arch), EXPECTED_FILES
    with tarfile.open(bundle) as tar:
        members = tar.getmembers()
    assert all(m.name == name_top or m.name.startswith(name_top + "/") for m in members)
    assert all(m.uid == 0 and m.gid == 0 for m in members)
    files = {m.name[len(name_top) + 1:] for m in members if m.isfile()}
    assert files == expected

    manifest = {}
    for line in (unpacked / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split("  ", 1)
        manifest[name] = digest
    assert set(manifest) == expected - {"SHA256SUMS"}
    for name, digest in manifest.items():
        assert hashlib.sha256((unpacked / name).read_bytes()).hexdigest() == digest, name
    assert os.access(unpacked / "install.sh", os.X_OK) and os.access(unpacked / "bin/boardtag", os.X_OK)
    assert os.access(unpacked / "bin/railcapture", os.X_OK)


def test_elf_types(unpacked, bundle_arch):
    # The same static 32-bit ARM boardtag in both bundles: it runs on both.
    elf_class, e_type, machine, flags, segments = elf_header(unpacked / "bin/boardtag")
    assert (elf_class, e_type, machine) == (1, ET_EXEC, EM_ARM)
    assert flags & 0xFF000000 == EF_ARM_EABI_VER5 and flags & EF_ARM_ABI_FLOAT_HARD
    assert PT_INTERP not in segments and PT_DYNAMIC not in segments, "boardtag is not static"

    for name in MODULES:
        path = unpacked / "python3" / (name + SUFFIX)
        arch = ARCHES[bundle_arch]
        elf_class, e_type, machine, flags, segments = elf_header(path)
        assert (elf_class, e_type, machine) == (arch["elf_class"], ET_DYN, arch["machine"]), name
        if machine == EM_ARM:
            assert flags & 0xFF000000 == EF_ARM_EABI_VER5 and flags & EF_ARM_ABI_FLOAT_HARD, name
        assert PT_DYNAMIC in segments and PT_INTERP not in segments, name
        needed = {ln.split("[", 1)[1].rstrip("]") for ln in readelf("-d", str(path)).splitlines()
                  if "(NEEDED)" in ln}
        assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0", "librt.so.1"}, \
            (name, needed)
        # Every symbol not the interpreter's is bound to the C library's
        # version of it: an unbound one would be looked for only at import.
        # (Weak references may stay unresolved: the start files' hooks, and
        # on ARM the unwinder's C++ helpers.)
        undefined = [ln.split()[7] for ln in readelf("--dyn-syms", str(path)).splitlines()
                     if len(ln.split()) >= 8 and ln.split()[6] == "UND"
                     and ln.split()[4] != "WEAK"]
        unbound = [s for s in undefined if "@" not in s and not s.startswith(("Py", "_Py"))]
        assert unbound == [], (name, unbound)
        # Linked against the oldest C library of the userlands served
        # (Debian 11's glibc 2.31): nothing newer, nothing private.
        versions = set(re.findall(r"@(GLIBC_[0-9A-Z_.]+)", readelf("--dyn-syms", str(path))))
        assert versions and all(re.fullmatch(r"GLIBC_2\.\d+", v) and
                                int(v.split(".")[1]) <= 31 for v in versions), (name, versions)
        exported = {ln.split()[-1] for ln in readelf("--dyn-syms", str(path)).splitlines()
                    if " GLOBAL " in ln and " UND " not in ln}
        assert exported == {"PyInit_" + name}, (name, exported)


@pytest.mark.kernel(arch="arm64", bundle_arch="armhf")
def test_arm_boardtag_writes_the_serial_number(unpacked, make_board):
    # Either bundle's boardtag is the same 32-bit ARM program.
    board = make_board(eth0=False, i2c=False)
    # Natively on the arm64 kernel board, under qemu-user on the simulated one.
    runner = [] if getattr(board, "arch", None) == "arm64" else ["qemu-arm-static"]
    r = board.run([*runner, str(unpacked / "bin/boardtag"), "sn", "KXR512B030-21070002"],
                  capture_output=True, timeout=60)
    assert r.returncode == 80, r  # its status is the count of bytes written
    assert board.eeprom.read(0, 80) == b"KXR512B030-21070002" + bytes(61)


# -- the GPIO modules under qemu on the board --------------------------------

def drive_edges(board, line, count):
    """count edges, each once the watcher waits again; their times. Generous
    bounds: the watcher runs under qemu."""
    wait_blocked(board, line, timeout=60.0)
    return gpio.drive_edges(board, line, count, timeout=60.0)


@pytest.mark.kernel(arch="arm64", bundle_arch="armhf")
def test_arm_pinbus_watcher_stamps_a_run(make_board, arm_script):
    board = make_board(eth0=False, i2c=False)
    script = arm_script(board, textwrap.dedent("""\
        import json, sys, pinbus
        calls = []
        pinbus.set_callback(calls.append)
        pinbus.init_pinwatch("17", "both")
        pinbus.wait_interrupt("17", "3")
        pinbus.set_collect_flag()
        print("armed", flush=True)
        sys.stdin.readline()
        print("RESULT " + json.dumps({"calls": [c.decode() for c in calls],
                                      "stamps": pinbus.get_timestamps()}), flush=True)
        pinbus.stop_isr_thread()
        """))
    script.wait_line("armed")
    edges = drive_edges(board, 17, 4)  # the fourth comes after the run of three
    script.send()
    result = json.loads(script.wait_line("RESULT ")[0][len("RESULT "):])
    assert script.finish(expect_status=None).returncode == 0
    assert result["calls"] == ["1\n"]
    assert len(result["stamps"]) == 3
    gpio.assert_stamps_follow_edges(board, 17, result["stamps"], edges)


@pytest.mark.kernel(arch="arm64", bundle_arch="armhf")
def test_arm_pinwatch_calls_back_on_every_edge(make_board, arm_script):
    board = make_board(eth0=False, i2c=False)
    script = arm_script(board, textwrap.dedent("""\
        import sys, pinwatch
        def edge(value):
            print("EDGE " + repr(value), flush=True)
        gpio = pinwatch.GPIO("18", "both", edge)
        print("TYPE " + type(gpio).__name__, flush=True)
        gpio.wait_interrupt()
        sys.stdin.readline()
        """))
    assert script.wait_line("TYPE ") == ["TYPE fpio"]
    drive_edges(board, 18, 3)
    assert script.wait_line("EDGE ", 3) == ["EDGE '1\\n'", "EDGE '0\\n'", "EDGE '1\\n'"]
    script.send()
    assert script.finish(expect_status=None).returncode == 0


# -- railmeter under qemu: import and error paths ----------------------------

RAILMETER_ERRORS = textwrap.dedent("""\
    import json, railmeter
    def outcome(call, *args, **kw):
        try:
            return ["ok", call(*args, **kw)]
        except Exception as e:
            return [type(e).__name__, str(e)]
    report = {"doc": railmeter.__doc__.split("\\n")[0],
              "no_address": outcome(railmeter.I2CHandle),
              "open": outcome(lambda: railmeter.I2CHandle(address=0x40) and None)}
    handle = railmeter.I2CHandle.__new__(railmeter.I2CHandle)  # holds no bus device
    report["read"] = outcome(handle.read_reg, 0xFE)
    report["write"] = outcome(handle.write_reg, 0, 0x8000)
    report["negative"] = outcome(handle.start_sampling, 1000, -1)
    report["complete_before"] = handle.is_sampling_complete()
    try:
        handle.start_sampling(1000, 3)
    except OSError:
        pass  # fewer than 4 CPUs: the run goes on unpinned
    for _ in range(2000):
        if handle.is_sampling_complete():
            break
        __import__("time").sleep(0.01)
    report["samples"] = handle.get_data()
    report["failed"] = handle.failed_reads()
    print("RESULT " + json.dumps(report), flush=True)
    """)


@pytest.mark.parametrize("i2c", [False, True], ids=["no-bus-device", "bus-device"])
def test_arm_railmeter_imports_and_reports_errors(make_board, arm_script, i2c):
    board = make_board(eth0=False, i2c=i2c)
    script = arm_script(board, RAILMETER_ERRORS)
    report = json.loads(script.wait_line("RESULT ")[0][len("RESULT "):])
    out = script.finish(expect_status=None)
    assert out.returncode == 0
    stderr = out.stderr

    assert report["doc"] == "INA226 I2C communication module"
    assert report["no_address"][0] == "TypeError"
    if i2c:  # the device opens; qemu-user refuses the I2C_SLAVE ioctl
        assert report["open"] == ["RuntimeError", "Failed to acquire bus access and/or talk to slave."]
    else:
        assert report["open"] == ["RuntimeError", "(2, 'No such file or directory')"]
    # Without a bus device every transfer fails (qemu-user says ENOSYS
    # before the kernel could say EBADF): OSError, the read of a run None and
    # counted.
    assert report["read"][0] == "OSError" and report["write"][0] == "OSError"
    assert report["negative"] == ["ValueError", "sample_count -1 is outside 0 to 2147483647"]
    assert report["complete_before"] is False
    samples = report["samples"]
    assert [value for value, _ in samples] == [None, None, None]
    assert report["failed"] == 3
    assert all(abs(stamp - time.time()) < 600 for _, stamp in samples)
    assert "Failed to read from the i2c bus" in stderr
