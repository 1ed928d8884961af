"""What each extension module shows the dynamic linker, in the native build
and in the armhf board bundle: it exports its PyInit_ function alone (no
other symbol of any binding: a GNU unique symbol, for one, would also keep
the module from ever being unloaded) and needs the C library alone, as the
static boardtag does; the interpreter supplies the Python symbols."""

import os
import subprocess
import tarfile

import pytest

from support import paths
from support.builds import missing, require_module
from support.bundle import TARBALL, TOP

MODULES = {"pinbus": "gpio", "pinwatch": "gpio", "railmeter": "railmeter"}
# glibc before 2.34 kept the threads apart; either is the C library.
C_LIBRARY = {"libc.so.6", "libpthread.so.0"}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True, timeout=30).stdout


def needed(path):
    return {ln.split("[", 1)[1].rstrip("]") for ln in readelf("-d", path).splitlines()
            if "(NEEDED)" in ln}


def exported(path):
    """(binding, name) of every defined dynamic symbol that is not local."""
    found = set()
    for ln in readelf("--dyn-syms", path).splitlines():
        fields = ln.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND" \
                and fields[4] != "LOCAL":
            found.add((fields[4], fields[7].split("@")[0]))
    return found


def check_module(path, name):
    assert exported(path) == {("GLOBAL", "PyInit_" + name)}, (path, exported(path))
    assert needed(path) <= C_LIBRARY and "libc.so.6" in needed(path), (path, needed(path))


def native_module(name):
    require_module("plain", MODULES[name], name)
    subdir = os.path.join(paths.BUILD_DIR, MODULES[name])
    return os.path.join(subdir, next(f for f in sorted(os.listdir(subdir))
                                     if f.startswith(name + ".") and f.endswith(".so")))


@pytest.fixture(scope="module")
def bundle_modules(tmp_path_factory):
    """The armhf modules of the bundle's tarball, unpacked."""
    if not os.path.exists(TARBALL):
        missing("BUNDLE_DIR", f"no board bundle at {TARBALL} (make bundle)")
    root = tmp_path_factory.mktemp("bundle-modules")
    with tarfile.open(TARBALL) as tar:
        members = [m for m in tar.getmembers()
                   if m.name.startswith(f"{TOP}/python3/") and m.name.endswith(".so")]
        for m in members:
            with open(root / os.path.basename(m.name), "wb") as f:
                f.write(tar.extractfile(m).read())
    return {name: str(next(root.glob(name + ".*.so"))) for name in MODULES}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_native_module_exports_its_entry_and_needs_the_c_library(name):
    check_module(native_module(name), name)


@pytest.mark.parametrize("name", sorted(MODULES))
def test_armhf_module_exports_its_entry_and_needs_the_c_library(bundle_modules, name):
    check_module(bundle_modules[name], name)


def test_the_check_sees_a_unique_symbol_and_libstdcxx(tmp_path):
    """A module with a static in an inline function (the GNU unique symbol
    of libstdc++'s atomic wait pool is one) linked by the C++ driver fails
    both checks."""
    src = tmp_path / "bad.cpp"
    src.write_text("inline int &counter() { static int n; return n; }\n"
                   "extern \"C\" __attribute__((visibility(\"default\"))) int PyInit_bad() "
                   "{ int *p = new int(1); int r = *p + ++counter(); delete p; return r; }\n")
    so = tmp_path / "bad.so"
    subprocess.run(["g++", "-shared", "-fPIC", "-o", str(so), str(src)], check=True,
                   capture_output=True, timeout=120)
    assert ("UNIQUE", "_ZZ7countervE1n") in exported(str(so))
    assert "libstdc++.so.6" in needed(str(so))
    with pytest.raises(AssertionError):
        check_module(str(so), "bad")
