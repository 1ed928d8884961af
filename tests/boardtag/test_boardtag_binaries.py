"""What the builds are: the board's deliverable is a static 32-bit ARM ELF
with no dynamic section; neither build needs libstdc++."""

import struct
import subprocess

from support.boardtag import RUN_TIMEOUT

PT_DYNAMIC, PT_INTERP = 2, 3
SHT_DYNAMIC = 6
EM_ARM = 40
ET_EXEC = 2


def elf32_headers(path):
    """(file header fields, program header types, section header types)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF"
    assert data[4] == 1, "not a 32-bit ELF"
    assert data[5] == 1, "not little-endian"
    (e_type, e_machine, _, _, e_phoff, e_shoff, e_flags, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, _) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    program = [struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0]
               for i in range(e_phnum)]
    sections = [struct.unpack_from("<I", data, e_shoff + i * e_shentsize + 4)[0]
                for i in range(e_shnum)]
    return {"type": e_type, "machine": e_machine, "flags": e_flags}, program, sections


def test_arm_build_is_static_32_bit_arm(arm_tool):
    header, program, sections = elf32_headers(arm_tool.path)
    assert header["machine"] == EM_ARM
    assert header["type"] == ET_EXEC
    assert header["flags"] & 0x400, "not the hard-float ABI"
    assert PT_DYNAMIC not in program and PT_INTERP not in program
    assert SHT_DYNAMIC not in sections
    r = subprocess.run(["readelf", "-d", arm_tool.path], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    assert "There is no dynamic section" in r.stdout


def test_native_build_needs_only_the_c_library(native_tool):
    r = subprocess.run(["readelf", "-d", native_tool.path], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT, check=True)
    needed = [line.split("[")[1].rstrip("]") for line in r.stdout.splitlines()
              if "(NEEDED)" in line]
    assert needed == ["libc.so.6"]


def test_arm_build_has_no_cxx_runtime(arm_tool):
    r = subprocess.run(["nm", arm_tool.path], capture_output=True, text=True,
                       timeout=RUN_TIMEOUT, check=True)
    # (glibc itself defines __cxa_atexit and __cxa_finalize.)
    for marker in ("__cxa_throw", "__cxa_guard", "__gxx_personality", "_ZSt", "_Znw", "_ZdlPv",
                   "_ZTV", "_ZTI"):
        assert marker not in r.stdout, marker
