"""pip install of the repository into a fresh virtual environment, offline:
Debian's meson-python through --system-site-packages and
--no-build-isolation. The installed modules are imported from outside the
source tree, their stubs are where type checkers look, and they work on the
simulated board."""

import fcntl
import os
import shutil
import subprocess
import textwrap

import pytest

from support import paths
from support.prerequisites import lacking

MODULES = ("pinbus", "pinwatch", "railmeter")
SYSTEM_PYTHON = "/usr/bin/python3"


def _clean_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "MYPY"))}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


@pytest.fixture(scope="session")
def venv(tmp_path_factory):
    """A virtual environment with the kit installed by pip: (python, its
    site-packages). Made once per run, shared by the test workers."""
    shared = tmp_path_factory.getbasetemp().parent  # common to every xdist worker
    root = shared / "pip-venv"
    with open(shared / "pip-venv.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (root / "installed").exists():
            shutil.rmtree(root, ignore_errors=True)
            subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(root)],
                           check=True, timeout=120)
            r = subprocess.run([str(root / "bin" / "pip"), "install", "--no-build-isolation",
                                "--no-index", paths.REPO], env=_clean_env(), cwd=str(root),
                               capture_output=True, text=True, timeout=280)
            assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
            (root / "installed").touch()
    python = str(root / "bin" / "python")
    site = subprocess.run([python, "-I", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          check=True, capture_output=True, text=True, timeout=30).stdout.strip()
    return python, site


def test_modules_import_from_the_environment(venv, tmp_path):
    python, site = venv
    code = "import pinbus, pinwatch, railmeter\n" \
           "for m in (pinbus, pinwatch, railmeter): print(m.__file__)\n"
    r = subprocess.run([python, "-I", "-c", code], env=_clean_env(), cwd=str(tmp_path),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    files = r.stdout.split()
    assert len(files) == 3
    for name, path in zip(MODULES, files):
        assert os.path.dirname(path) == site
        # One build for every Python 3 from 3.9 on: the stable ABI's name.
        assert os.path.basename(path) == name + ".abi3.so"
        assert not path.startswith(paths.REPO)


@pytest.mark.parametrize("name", MODULES + ("powerrail", "railcapture"))
def test_stubs_are_installed_in_both_places(venv, name):
    _, site = venv
    with open(os.path.join(paths.REPO, "stubs", name + ".pyi")) as f:
        source = f.read()
    for installed in (os.path.join(site, name + ".pyi"),
                      os.path.join(site, name + "-stubs", "__init__.pyi")):
        with open(installed) as f:
            assert f.read() == source, installed


def test_powerrail_is_installed_and_railcapture_is_a_command(venv, tmp_path):
    python, site = venv
    r = subprocess.run([os.path.join(os.path.dirname(python), "railcapture"), "capture", "--help"],
                       env=_clean_env(), cwd=str(tmp_path), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0 and "--shunt-ohms" in r.stdout, r.stderr
    r = subprocess.run([python, "-I", "-c", "import powerrail, railcapture\n"
                        "print(powerrail.__file__, railcapture.__file__)"],
                       env=_clean_env(), cwd=str(tmp_path), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert [os.path.dirname(p) for p in r.stdout.split()] == [site, site]


def test_mypy_uses_the_installed_stubs(venv, tmp_path):
    """mypy, run with the environment's interpreter, finds the stubs (the
    -stubs packages) and checks a script against them."""
    python, _ = venv
    if subprocess.run([python, "-c", "import mypy"], capture_output=True).returncode:
        lacking("mypy is not installed (tools/install-deps.sh installs python3-mypy)")
    script = tmp_path / "board_script.py"
    script.write_text(textwrap.dedent("""\
        import pinbus, pinwatch, railmeter
        reveal_type(pinbus.get_timestamps())
        reveal_type(railmeter.I2CHandle(address=0x40).get_data())
        reveal_type(pinwatch.GPIO("17", "both", None).wait_interrupt())
        pinbus.read_gpio(17)
        """))
    r = subprocess.run([python, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                        "--config-file", os.devnull, str(script)],
                       env=_clean_env(), cwd=str(tmp_path), capture_output=True, text=True, timeout=240)
    out = r.stdout
    assert "Cannot find implementation or library stub" not in out, out
    assert 'Revealed type is "Union[builtins.list[builtins.float], None]"' in out, out
    assert 'Revealed type is "builtins.list[Tuple[Union[builtins.int, None], builtins.float]]"' in out, out
    assert 'Revealed type is "None"' in out, out
    assert ':5: error: Argument 1 to "read_gpio" has incompatible type "int"; expected "str"' in out, out


def test_installed_modules_work_on_the_board(venv, make_board, tmp_path):
    python, _ = venv
    board = make_board(eth0=False)
    board.gpio.set_level(17, 1)
    code = textwrap.dedent("""\
        import pinbus, railmeter
        print("level", pinbus.read_gpio("17"))
        print("id", hex(railmeter.I2CHandle(0x40).read_reg(0xFE)))
        """)
    r = board.run([python, "-I", "-c", code], env=_clean_env(), cwd=str(tmp_path),
                  capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "level 1" in lines and "id 0x5449" in lines, r.stdout


def test_the_station_is_a_command_and_boardtag_is_not(venv, tmp_path):
    """pip puts boardtag-station into the environment's bin/, running the
    installed module; the native boardtag, the board's tool, stays out."""
    python, site = venv
    bindir = os.path.dirname(python)
    assert not os.path.exists(os.path.join(bindir, "boardtag"))
    station = os.path.join(bindir, "boardtag-station")
    env = dict(_clean_env(), BOARDTAG_STATION_DB=str(tmp_path / "records.db"))
    r = subprocess.run([station, "--help"], env=env, cwd=str(tmp_path),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "boardtag-station [--db DB]" in r.stdout, r.stderr
    r = subprocess.run([python, "-I", "-c", "import boardtag_station.records as r, sys\n"
                        "r.open_store(sys.argv[1]).close()", env["BOARDTAG_STATION_DB"]],
                       env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    r = subprocess.run([station, "records"], env=env, cwd=str(tmp_path),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("run,row,station,host,sn,mac1,mac2")
    # One package, its records store inside: no top-level module of its own.
    r = subprocess.run([python, "-I", "-c", "import boardtag_station.records as r\n"
                        "print(r.__file__)"],
                       env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert os.path.dirname(r.stdout.strip()) == os.path.join(site, "boardtag_station")
    assert not os.path.exists(os.path.join(site, "station_records.py"))
    # The manual page is in the environment, where man looks for the
    # commands of its bin/ (man-db takes ../man of every PATH entry).
    page = os.path.join(os.path.dirname(bindir), "man", "man1", "boardtag-station.1")
    assert os.path.exists(page)
    if shutil.which("man"):
        r = subprocess.run(["man", "-w", "boardtag-station"],
                           env=dict(env, PATH=bindir + os.pathsep + env.get("PATH", "")),
                           capture_output=True, text=True, timeout=30)
        assert r.stdout.strip() == page, r.stderr
