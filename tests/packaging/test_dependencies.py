"""tools/install-deps.sh installs everything the tree's Python code imports
and everything the tree runs on the host: the third-party imports and the
external commands found in the tree, each mapped to its Debian package by the
tables below, each package on the script's list. Where a command or module
is installed here, dpkg confirms the table's package.

To extend: a new third-party import goes into IMPORTS, a new command into
COMMANDS (None for one of the base system's: an Essential or required
package), with its Debian package; the package goes into install-deps.sh's
PACKAGES. A word found where a command would stand that is no host command
goes into NOT_COMMANDS."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

from support import paths
from support.prerequisites import lacking

pytestmark = pytest.mark.host

# Third-party Python modules: import name -> Debian package (with the
# pytest plugins the suite runs with, which pytest loads by name).
IMPORTS = {
    "pytest": "python3-pytest",
    "xdist": "python3-pytest-xdist",
    "pytest_timeout": "python3-pytest-timeout",
    "hypothesis": "python3-hypothesis",
    "psycopg": "python3-psycopg",
    "matplotlib": "python3-matplotlib",
    "periphery": "python3-periphery",
    "smbus2": "python3-smbus2",
    "mesonpy": "python3-mesonpy",
    "mypy": "python3-mypy",
    "selenium": "python3-selenium",
}

# Commands run on the host: name -> Debian package, None for the base system.
COMMANDS = {
    "apt-cache": None, "apt-get": None, "bash": None, "cat": None, "dash": None,
    "chmod": None, "cp": None, "cut": None, "dirname": None, "dpkg": None, "dpkg-deb": None,
    "dpkg-query": None, "echo": None, "env": None, "find": None, "flock": None, "grep": None,
    "gzip": None, "head": None, "install": None, "ln": None, "ls": None, "mkdir": None,
    "mv": None, "nproc": None, "printf": None, "pwd": None, "readlink": None, "rm": None, "runuser": None, "sed": None, "setarch": None, "sh": None, "sha256sum": None,
    "sleep": None, "sort": None, "tail": None, "tar": None, "taskset": None, "true": None,
    "xargs": None,
    "arm-linux-gnueabihf-strip": "binutils-arm-linux-gnueabihf",
    "cpio": "cpio",
    "g++": "g++",
    "gcc": "gcc",
    "git": "git",
    "groff": "groff-base",
    "i2ctransfer": "i2c-tools",
    "ip": "iproute2",
    "kill": "procps",
    "make": "make",
    "meson": "meson",
    "ninja": "ninja-build",
    "nm": "binutils",
    "perf": "linux-perf",
    "python3": "python3",
    "qemu-arm-static": "qemu-user-static",
    "qemu-system-aarch64": "qemu-system-arm",
    "qemu-system-x86_64": "qemu-system-x86",
    "readelf": "binutils",
    "setpriv": "util-linux",
    "strace": "strace",
    "stress-ng": "stress-ng",
    "systemd-analyze": "systemd",
    "valgrind": "valgrind",
}
# Packages that provide a command under another package's name: the
# architecture's own binutils and gcc are what "binutils", "g++" and "gcc"
# pull in.
PROVIDED_BY = {"binutils-x86-64-linux-gnu": "binutils", "g++-12": "g++", "gcc-12": "gcc",
               "python3-minimal": "python3"}
# Words found where a command would stand that are not host commands here:
# parts of texts, names of runs, the board's own architecture names.
# rmmod runs inside a kernel board's virtual machine; reset is a control verb.
NOT_COMMANDS = {"clear", "dir", "idle", "opt", "reboot", "time", "top", "write", "x86_64",
                "yes", "python3.11", "busybox", "insmod", "mount", "man", "rmmod",
                "reset"}
# Scripts that run on a board or in a board's virtual machine, not on the host.
NOT_HOST = {"sim/kernel/init.sh", "tools/bundle-install.sh", "tools/service/boardtag.init"}

INSTALL_DEPS = os.path.join(paths.REPO, "tools", "install-deps.sh")
RUNNERS = {"run", "Popen", "popen", "check_call", "check_output", "call", "station_run",
           "station_popen", "sh"}
# Where Debian's packages put commands; what lies elsewhere (/usr/local, a
# pyenv) is no package's.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
WORD = re.compile(r"^[A-Za-z][\w.+-]*$")
SHELL_SPLIT = re.compile(r"[;|&\n(){}`]+|\$\(|\b(?:then|do|else|if|while|until|elif)\b")


def which(command):
    return shutil.which(command, path=DEBIAN_PATH)


def listed_packages():
    with open(INSTALL_DEPS) as f:
        return set(re.search(r'^PACKAGES="([^"]*)"', f.read(), re.MULTILINE).group(1).split())


def tracked_files():
    out = subprocess.run(["git", "ls-files"], cwd=paths.REPO, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    return [f for f in out.split() if os.path.isfile(os.path.join(paths.REPO, f))]


def _first_line(path):
    with open(path, "rb") as f:
        return f.readline()


def python_sources():
    for f in tracked_files():
        line = _first_line(os.path.join(paths.REPO, f))
        if f.endswith(".py") or (line.startswith(b"#!") and b"python" in line):
            yield f


def shell_sources():
    for f in tracked_files():
        line = _first_line(os.path.join(paths.REPO, f))
        if f not in NOT_HOST and (f.endswith(".sh") or f == "Makefile" or f.startswith(".ci/")
                                  or (line.startswith(b"#!") and b"sh" in line
                                      and b"python" not in line)):
            yield f


def own_modules():
    """Module names the tree defines itself: its Python files and packages,
    and the extension modules its meson.build files build."""
    names = set()
    for f in tracked_files():
        base = os.path.basename(f)
        if base.endswith(".py"):
            names.add(base[:-3])
            if base == "__init__.py":
                names.add(os.path.basename(os.path.dirname(f)))
        if base == "meson.build":
            with open(os.path.join(paths.REPO, f)) as m:
                text = m.read()
            names |= set(re.findall(r"extension_module\(\s*'(\w+)'", text))
            for listed in re.findall(r"foreach\s+name\s*:\s*\[([^\]]*)\]", text):
                names |= set(re.findall(r"'(\w+)'", listed))
    return names


def third_party_imports():
    """{top-level module: files importing it} of every import in the tree
    that is neither the standard library's nor the tree's own."""
    own = own_modules()
    found = {}
    for f in python_sources():
        with open(os.path.join(paths.REPO, f)) as src:
            tree = ast.parse(src.read(), f)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                top = name.split(".")[0]
                if top not in sys.stdlib_module_names and top not in own:
                    found.setdefault(top, set()).add(f)
    return found


def _shell_commands(text):
    for part in SHELL_SPLIT.split(text):
        words = part.split()
        while words and re.match(r"^\w+=", words[0]):  # VAR=value before a command
            words = words[1:]
        if words:
            yield words[0]


def command_words():
    """{word: files} of the words that stand where a command would: the
    first item of a list of texts (an argument vector), the text after "-c",
    the first word of a shell text handed to a runner, and the first word of
    each command of a shell script or a Makefile recipe."""
    found = {}

    def add(word, f):
        word = os.path.basename(word)
        if WORD.match(word):
            found.setdefault(word, set()).add(f)

    for f in python_sources():
        with open(os.path.join(paths.REPO, f)) as src:
            tree = ast.parse(src.read(), f)
        for node in ast.walk(tree):
            if isinstance(node, (ast.List, ast.Tuple)) and node.elts:
                texts = [e.value if isinstance(e, ast.Constant) and isinstance(e.value, str)
                         else None for e in node.elts]
                if texts[0] is not None:
                    add(texts[0], f)
                for flag, text in zip(texts, texts[1:]):
                    if flag == "-c" and text is not None:
                        for word in _shell_commands(text):
                            add(word, f)
            elif isinstance(node, ast.Call) and node.args \
                    and getattr(node.func, "attr", getattr(node.func, "id", None)) in RUNNERS \
                    and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str):
                for word in _shell_commands(node.args[0].value):
                    add(word, f)
    for f in shell_sources():
        with open(os.path.join(paths.REPO, f), errors="replace") as src:
            quoted = False  # inside a text of several lines, as a list of packages
            for line in src:
                was_quoted = quoted
                quoted ^= line.count('"') % 2 == 1
                if was_quoted or (f == "Makefile" and not line.startswith("\t")):
                    continue
                if line.lstrip().startswith("#"):
                    continue
                for word in _shell_commands(line.split(" #")[0]):
                    add(word, f)
    return found


def dpkg_owners(paths_wanted):
    """{path: package} for the files dpkg knows: the package of the path
    itself (under either side of the merged /usr), else of the file a link
    leads to (python3 is python3-minimal's link to python3.11's file)."""
    asked = {}
    for p in paths_wanted:
        for rank, alias in ((0, p), (1, os.path.realpath(p))):
            names = [alias]
            for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
                if alias.startswith(a):
                    names.append(b + alias[len(a):])
                elif alias.startswith(b):
                    names.append(a + alias[len(b):])
            for name in names:
                asked.setdefault(name, (rank, p))
    out = subprocess.run(["dpkg", "-S", *asked], capture_output=True, text=True, timeout=120).stdout
    found = {}
    for line in out.splitlines():
        if line.startswith("diversion "):
            continue
        package, _, path = line.partition(": ")
        if path in asked:
            rank, p = asked[path]
            found.setdefault(p, []).append((rank, package.split(":")[0].split(",")[0].strip()))
    return {p: min(owners)[1] for p, owners in found.items()}


def base_system(packages):
    """The packages of these that every Debian system has (Essential, or
    Priority required)."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Essential} ${Priority}\n",
                          *packages], capture_output=True, text=True, timeout=60).stdout
    return {fields[0] for fields in map(str.split, out.splitlines())
            if len(fields) == 3 and (fields[1] == "yes" or fields[2] == "required")}


def test_every_mapped_package_is_installed_by_install_deps():
    listed = listed_packages()
    wanted = {IMPORTS[name] for name in IMPORTS} | {p for p in COMMANDS.values() if p}
    assert sorted(wanted - listed) == []


def test_every_third_party_import_is_mapped():
    unmapped = {name: sorted(files) for name, files in third_party_imports().items()
                if name not in IMPORTS}
    assert unmapped == {}, "add them to IMPORTS with their Debian packages"


def test_every_command_is_mapped():
    found = command_words()
    # A word that names no command here and is in no table is no command
    # (a text that begins like one): only those this machine has are checked.
    unmapped = {word: sorted(files) for word, files in found.items()
                if word not in COMMANDS and word not in NOT_COMMANDS and which(word)}
    owners = dpkg_owners([which(w) for w in unmapped])
    assert {w: (owners.get(which(w), "?"), files) for w, files in unmapped.items()} == {}, \
        "add them to COMMANDS (None for the base system) or NOT_COMMANDS"
    # The tables name only what the tree uses.
    assert sorted(set(COMMANDS) - set(found)) == []


def test_the_tables_name_the_packages_dpkg_knows():
    """Where a command or module is installed, its file belongs to the
    table's package (or, for the base system, to an Essential or required
    one)."""
    commands = {name: which(name) for name in COMMANDS}
    modules = {}
    for name in IMPORTS:
        spec = importlib.util.find_spec(name)
        modules[name] = spec.origin if spec and spec.origin else None
    absent = sorted(n for n, p in {**commands, **modules}.items() if p is None)
    if absent:
        lacking(f"not installed: {', '.join(absent)} (tools/install-deps.sh)")
    owners = dpkg_owners(list(commands.values()) + list(modules.values()))
    base = base_system({owners.get(p, "?") for n, p in commands.items() if COMMANDS[n] is None})
    wrong = {}
    for name, path in commands.items():
        owner = owners.get(path, "?")
        expected = COMMANDS[name]
        if (expected is None and owner not in base) or \
                (expected is not None and PROVIDED_BY.get(owner, owner) != expected):
            wrong[name] = (expected, owner)
    for name, path in modules.items():
        owner = owners.get(path, "?")
        if owner != IMPORTS[name]:
            wrong[name] = (IMPORTS[name], owner)
    assert wrong == {}
