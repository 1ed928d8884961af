"""The bundle's install script, run as a board would run it: with Debian's
tools and with a PATH of BusyBox applets only, into a DESTDIR, for the
armhf python3 of the bundle's sysroot (under qemu-user)."""

import hashlib
import os
import shutil
import subprocess

import pytest

from support.bundle import BOARD_PYTHON, MODULES, PURE, SITE, SUFFIX, SYSROOT

MANIFEST = "usr/local/share/boardkit/manifest"


@pytest.fixture
def bundle_arch():
    """The script is the same in both bundles: tried with the armhf one."""
    return "armhf"


@pytest.fixture(scope="session")
def busybox_bin(tmp_path_factory):
    """A directory of BusyBox applets (symlinks to the static busybox), as
    the PATH of a BusyBox userland."""
    bindir = tmp_path_factory.mktemp("busybox-bin")
    applets = subprocess.run(["/bin/busybox", "--list"], check=True, capture_output=True,
                             text=True, timeout=30).stdout.split()
    for applet in applets:
        os.symlink("/bin/busybox", bindir / applet)
    return bindir


@pytest.fixture(params=["debian", "busybox"])
def userland(request, busybox_bin):
    """(shell, PATH) of the tools the script runs with."""
    if request.param == "busybox":
        return str(busybox_bin / "sh"), str(busybox_bin)
    return "/bin/sh", "/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.fixture
def install(unpacked, tmp_path, userland):
    """install(*args, bundle=..., path=..., **env) -> (completed run, DESTDIR)."""
    shell, default_path = userland

    def run(*args, bundle=None, path=None, dest=None, sh=None, **env):
        dest = dest or tmp_path / "root"
        environ = {"PATH": path or default_path, "DESTDIR": str(dest), "LC_ALL": "C", **env}
        r = subprocess.run([sh or shell, str((bundle or unpacked) / "install.sh"), *args],
                           capture_output=True, text=True, timeout=180, env=environ)
        return r, dest

    return run


def installed_files(dest):
    return sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()) \
        if dest.exists() else []


def test_install_script(unpacked, install):
    r, dest = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    files = installed_files(dest)
    assert files == sorted(["usr/local/bin/boardtag", "usr/local/bin/railcapture",
                            "usr/local/share/man/man1/boardtag.1", MANIFEST] + [
        f"usr/lib/python3/dist-packages/{m}{ext}" for m in MODULES for ext in (SUFFIX, ".pyi")] + [
        f"usr/lib/python3/dist-packages/{m}{ext}" for m in PURE for ext in (".py", ".pyi")])
    assert os.stat(dest / "usr/local/bin/boardtag").st_mode & 0o777 == 0o755
    assert os.stat(dest / "usr/local/bin/railcapture").st_mode & 0o777 == 0o755
    assert os.stat(dest / "usr/local/share/man/man1/boardtag.1").st_mode & 0o777 == 0o644
    for m in MODULES:
        assert (dest / "usr/lib/python3/dist-packages" / (m + SUFFIX)).read_bytes() == \
            (unpacked / "python3" / (m + SUFFIX)).read_bytes()
    # The manifest: every file with its checksum, every directory made.
    listed = {}
    for line in (dest / MANIFEST).read_text().splitlines()[1:]:
        kind, rest = line.split(" ", 1)
        listed.setdefault(kind, []).append(rest)
    assert sorted(p for _, p in (f.split(" ", 1) for f in listed["file"])) == \
        sorted("/" + f for f in files if f != MANIFEST)
    for entry in listed["file"]:
        digest, path = entry.split(" ", 1)
        assert hashlib.sha256((dest / path[1:]).read_bytes()).hexdigest() == digest
    assert "/usr/local/share/boardkit" in listed["dir"] and "/usr" in listed["dir"]
    assert f"installing for {SYSROOT}/usr/bin/python3.11 (Python 3.11, arm-linux-gnueabihf)" in r.stdout
    assert (f"installed boardtag and railcapture in {dest}/usr/local/bin, pinbus, pinwatch, "
            f"railmeter and powerrail in {dest}{SITE};") in r.stdout


def test_uninstall_removes_exactly_what_was_installed(install):
    r, dest = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    r, _ = install("--uninstall")
    assert r.returncode == 0, r.stderr
    # The directories the install made went too, the manifest's own included.
    assert list(dest.iterdir()) == []


def test_uninstall_keeps_what_is_not_the_bundles(install, tmp_path):
    dest = tmp_path / "root"
    (dest / "usr/local/bin").mkdir(parents=True)
    (dest / "usr/local/bin/other-tool").write_text("not the bundle's\n")
    r, _ = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    # Installed again: the directories the first install made stay listed.
    r, _ = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    changed = dest / "usr/local/share/man/man1/boardtag.1"
    changed.write_text("edited on the board\n")
    r, _ = install("--uninstall")
    assert r.returncode == 1
    assert f"{changed} has changed since it was installed; kept" in r.stderr
    assert installed_files(dest) == ["usr/local/bin/other-tool",
                                     "usr/local/share/man/man1/boardtag.1"]
    dirs = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_dir())
    assert dirs == ["usr", "usr/local", "usr/local/bin", "usr/local/share",
                    "usr/local/share/man", "usr/local/share/man/man1"]
    r, _ = install("--uninstall")
    assert r.returncode == 1 and f"no manifest at {dest}/{MANIFEST}" in r.stderr


def test_uninstall_takes_the_bytecode_of_its_modules_along(install):
    # railcapture run on the board leaves the interpreter's caches of the
    # modules it imported beside them.
    r, dest = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    cache = dest / SITE.lstrip("/") / "__pycache__"
    cache.mkdir()
    (cache / "powerrail.cpython-311.pyc").write_bytes(b"bytecode")
    r, _ = install("--uninstall")
    assert r.returncode == 0, r.stderr
    # The cache directory, empty then, goes, and the directories the install
    # made with it.
    assert list(dest.iterdir()) == []

    # Another module's caches stay, and so does their directory.
    r, _ = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    cache.mkdir()
    for name in ("powerrail.cpython-311.pyc", "railcapture.cpython-311.opt-1.pyc",
                 "other.cpython-311.pyc"):
        (cache / name).write_bytes(b"bytecode")
    r, _ = install("--uninstall")
    assert r.returncode == 0, r.stderr
    assert installed_files(dest) == [f"{SITE.lstrip('/')}/__pycache__/other.cpython-311.pyc"]


def test_every_message_naming_a_path_shows_destdir(install, unpacked, tmp_path):
    damaged = tmp_path / "damaged"
    shutil.copytree(unpacked, damaged)
    (damaged / "VERSION").write_text("0.0.0\n")
    runs = [install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)[0],
            install("--service", PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)[0],
            install("--uninstall")[0], install("--uninstall")[0],
            install(PYTHON=BOARD_PYTHON, bundle=damaged)[0]]
    dest = str(tmp_path / "root")
    lines = [ln for r in runs for ln in (r.stdout + r.stderr).splitlines()]
    named = [ln for ln in lines if ("/usr/" in ln or "/etc/" in ln) and SYSROOT not in ln]
    assert len(named) >= 4 and any("/etc/init.d/" in ln for ln in named), lines
    for line in named:
        for word in line.replace(",", " ").replace(";", " ").split():
            if word.startswith(("/usr/", "/etc/")):
                pytest.fail(f"a path without DESTDIR {dest}: {line}")


def test_help_shows_the_variables_with_an_example(install):
    r, dest = install("--help")
    assert r.returncode == 0 and installed_files(dest) == []
    for variable in ("DESTDIR", "BINDIR", "MANDIR", "PYTHON", "PYTHONDIR", "MANIFEST", "SERVICE"):
        assert f"\n  {variable} " in r.stdout, variable
    assert "DESTDIR=/srv/rootfs PYTHON=" in r.stdout and "./install.sh --service" in r.stdout
    assert "boardtag and the railcapture tool into\n$BINDIR" in r.stdout
    assert "pinbus, pinwatch,\nrailmeter and powerrail modules" in r.stdout


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "usage: install.sh [--service | --uninstall | --help]"),
    (["-h"], 0, "--uninstall  stop the service if one was installed, then remove exactly"),
    (["--prefix=/opt"], 2, "unknown argument '--prefix=/opt'"),
    (["install"], 2, "unknown argument 'install'"),
    (["--help", "--uninstall"], 2, "one argument at most"),
])
def test_install_script_arguments(install, args, status, text):
    r, dest = install(*args, PYTHON=BOARD_PYTHON)
    assert r.returncode == status
    assert text in (r.stdout if status == 0 else r.stderr)
    assert installed_files(dest) == []


def test_finds_the_python_that_loads_the_modules(install, tmp_path, userland):
    # python3 first on PATH is the host's (x86_64), which cannot load armhf
    # modules; python3.11 further on is the board's.
    pybin = tmp_path / "pybin"
    pybin.mkdir()
    os.symlink("/usr/bin/python3", pybin / "python3")
    os.symlink(BOARD_PYTHON, pybin / "python3.11")
    r, dest = install(path=f"{pybin}:{userland[1]}")
    assert r.returncode == 0, r.stderr
    assert f"installing for {SYSROOT}/usr/bin/python3.11 (Python 3.11, arm-linux-gnueabihf)" in r.stdout
    site = subprocess.run([BOARD_PYTHON, "-c", "import site; print(site.getsitepackages()[0])"],
                          check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    assert site.endswith("/local/lib/python3.11/dist-packages"), site
    assert (dest / site.lstrip("/") / ("pinbus" + SUFFIX)).is_file()


def test_refuses_a_python_that_cannot_load_the_modules(install, userland, tmp_path):
    r, dest = install(PYTHON="/usr/bin/python3")
    assert r.returncode == 1
    assert "/usr/bin/python3 cannot load the bundle's modules" in r.stderr
    assert "nothing installed" in r.stderr and installed_files(dest) == []

    pybin = tmp_path / "pybin"
    pybin.mkdir()
    os.symlink("/usr/bin/python3", pybin / "python3")
    r, dest = install(path=f"{pybin}:{userland[1]}")
    assert r.returncode == 1
    assert f"no Python on PATH loads the bundle's modules (tried: {pybin}/python3" in r.stderr
    assert installed_files(dest) == []


def test_refuses_a_damaged_bundle(install, unpacked, tmp_path):
    damaged = tmp_path / "damaged"
    shutil.copytree(unpacked, damaged)
    module = damaged / "python3" / ("pinbus" + SUFFIX)
    data = bytearray(module.read_bytes())
    data[len(data) // 2] ^= 0xFF
    module.write_bytes(bytes(data))
    (damaged / "man/man1/boardtag.1").unlink()
    r, dest = install(bundle=damaged, PYTHON=BOARD_PYTHON)
    assert r.returncode == 1
    assert (f"the bundle in {damaged} is damaged: SHA256SUMS does not match "
            f"man/man1/boardtag.1 (missing) python3/pinbus{SUFFIX}; nothing installed") in r.stderr
    assert installed_files(dest) == []


# A sha256sum that is not there, or is there and cannot do the job: the
# script says so, and never calls the bundle damaged. Run by dash: BusyBox's
# sh runs its own applets before anything on PATH.
FAKE_TOOLS = {
    "missing": None,
    "refuses": "#!/bin/sh\necho 'sha256sum: unrecognized option' >&2\nexit 1\n",
    "not-sha256": "#!/bin/sh\nexec /bin/busybox md5sum \"$@\"\n",
}


@pytest.mark.parametrize("tool", FAKE_TOOLS)
@pytest.mark.parametrize("action", ["install", "uninstall"])
def test_a_checksum_tool_that_cannot_serve_is_named(install, busybox_bin, tmp_path, tool, action):
    r, dest = install(PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 0, r.stderr
    before = installed_files(dest)
    tools = tmp_path / "tools"
    tools.mkdir()
    for applet in os.listdir(busybox_bin):
        if applet != "sha256sum":
            os.symlink("/bin/busybox", tools / applet)
    if FAKE_TOOLS[tool] is not None:
        (tools / "sha256sum").write_text(FAKE_TOOLS[tool])
        (tools / "sha256sum").chmod(0o755)
    args = ["--uninstall"] if action == "uninstall" else []
    r, _ = install(*args, path=str(tools), sh="/bin/sh", PYTHON=BOARD_PYTHON, PYTHONDIR=SITE)
    assert r.returncode == 1
    assert "damaged" not in r.stderr
    expected = {"missing": f"no sha256sum on PATH ({tools})",
                "refuses": "sha256sum does not work here (it said: sha256sum: unrecognized option)",
                "not-sha256": "sha256sum does not print SHA-256 digests here"}[tool]
    assert expected in r.stderr
    assert f"nothing {'removed' if action == 'uninstall' else 'installed'}" in r.stderr
    assert installed_files(dest) == before
