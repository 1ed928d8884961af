"""What each extension module shows the dynamic linker, in the native build
and in the armhf board bundle: it exports its PyInit_ function alone (no
other symbol of any binding: a GNU unique symbol, for one, would also keep
the module from ever being unloaded) and needs the C library alone, as the
static boardtag does; the interpreter supplies the Python symbols, and every
one of those belongs to CPython's stable ABI as of 3.9, so that one build
loads in every Python 3 from 3.9 on."""

import os
import subprocess
import tarfile

import pytest

from support import paths
from support.builds import missing, require_module
from support.bundle import TARBALL, TOP

MODULES = {"pinbus": "gpio", "pinwatch": "gpio", "railmeter": "railmeter"}
# glibc before 2.34 kept the threads and the POSIX timers apart (the board
# bundles link against 2.31); each of these is the C library.
C_LIBRARY = {"libc.so.6", "libpthread.so.0", "librt.so.1"}

# The interpreter's symbols the modules use, with the version each joined the
# stable ABI, as CPython's Misc/stable_abi.toml lists them ("added"). A name
# the modules start to use goes here once that list has been checked for it.
STABLE_ABI = {
    "PyBool_FromLong": "3.2", "PyBytes_FromStringAndSize": "3.2", "PyCMethod_New": "3.9",
    "PyCallable_Check": "3.2", "PyErr_CheckSignals": "3.2", "PyErr_Clear": "3.2",
    "PyErr_Format": "3.2",
    "PyErr_NoMemory": "3.2", "PyErr_Occurred": "3.2", "PyErr_SetFromErrno": "3.2",
    "PyErr_SetFromErrnoWithFilename": "3.2", "PyErr_SetInterrupt": "3.2",
    "PyErr_SetObject": "3.2", "PyErr_SetString": "3.2", "PyEval_RestoreThread": "3.2",
    "PyEval_SaveThread": "3.2", "PyExc_OSError": "3.2", "PyExc_RuntimeError": "3.2",
    "PyExc_SystemExit": "3.2", "PyExc_TypeError": "3.2", "PyExc_ValueError": "3.2",
    "PyException_SetCause": "3.2", "PyFloat_FromDouble": "3.2", "PyGILState_Ensure": "3.2",
    "PyGILState_Release": "3.2", "PyImport_ImportModule": "3.2", "PyList_Append": "3.2",
    "PyList_New": "3.2", "PyList_SetItem": "3.2", "PyLong_AsLongAndOverflow": "3.2",
    "PyLong_FromLong": "3.2", "PyModule_AddObject": "3.2", "PyModule_AddStringConstant": "3.2",
    "PyModule_Create2": "3.2", "PyObject_CallFunctionObjArgs": "3.2",
    "PyThreadState_Get": "3.2", "PyTuple_New": "3.2", "PyTuple_SetItem": "3.2",
    "PyType_FromSpec": "3.2", "PyType_GenericNew": "3.2", "PyType_GetSlot": "3.4",
    "PyUnicode_FromString": "3.2", "Py_AtExit": "3.2",
    # Called by the macros of PY_SSIZE_T_CLEAN and of reference counting.
    "_PyArg_ParseTupleAndKeywords_SizeT": "3.3", "_PyArg_ParseTuple_SizeT": "3.3",
    "_PyObject_CallFunction_SizeT": "3.2", "_PyObject_CallMethod_SizeT": "3.2",
    "_Py_BuildValue_SizeT": "3.2", "_Py_Dealloc": "3.2", "_Py_NoneStruct": "3.2",
    # Not used: stable only from 3.10, so a module that called it would not
    # load in 3.9 (the modules interrupt through PyErr_SetInterrupt).
    "PyErr_SetInterruptEx": "3.10",
}
OLDEST_PYTHON = (3, 9)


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


def interpreter_symbols(path):
    """The undefined dynamic symbols that the interpreter is to supply."""
    found = set()
    for ln in readelf("--dyn-syms", path).splitlines():
        fields = ln.split()
        if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] == "UND":
            name = fields[7].split("@")[0]
            if name.startswith(("Py", "_Py")):
                found.add(name)
    return found


def outside_stable_abi(path):
    """The interpreter's symbols of path that an interpreter of
    OLDEST_PYTHON need not have: not in the stable ABI, or newer."""
    def version(text):
        return tuple(int(n) for n in text.split("."))
    return sorted(s for s in interpreter_symbols(path)
                  if s not in STABLE_ABI or version(STABLE_ABI[s]) > OLDEST_PYTHON)


def check_module(path, name):
    assert exported(path) == {("GLOBAL", "PyInit_" + name)}, (path, exported(path))
    assert needed(path) <= C_LIBRARY and "libc.so.6" in needed(path), (path, needed(path))
    assert interpreter_symbols(path), path
    assert outside_stable_abi(path) == [], path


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


@pytest.mark.parametrize("symbol, outside", [
    ("PyList_New", []),                    # stable since 3.2
    ("PyErr_SetInterruptEx", ["PyErr_SetInterruptEx"]),  # stable, but only from 3.10
    ("_PyObject_GetDictPtr", ["_PyObject_GetDictPtr"]),  # never stable
])
def test_the_check_sees_symbols_outside_the_stable_abi(tmp_path, symbol, outside):
    src = tmp_path / "uses.c"
    src.write_text(f"extern void {symbol}(void);\n"
                   f"void PyInit_uses(void) {{ {symbol}(); }}\n")
    so = tmp_path / "uses.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(so), str(src)], check=True,
                   capture_output=True, timeout=120)
    assert interpreter_symbols(str(so)) == {symbol}
    assert outside_stable_abi(str(so)) == outside
