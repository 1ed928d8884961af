"""Fuzzes the command dispatcher (network_func_handle) for a bounded time with
libFuzzer, ASan and UBSan, from the seed corpus in boardtag/fuzz/corpus. The
EEPROM writers and the update are stand-ins there: nothing is written and no
script runs."""

import os
import shutil
import subprocess

import pytest

import paths

FUZZ_SECONDS = int(os.environ.get("BOARDTAG_FUZZ_SECONDS", "30"))
SEEDS = os.path.join(paths.REPO, "boardtag", "fuzz", "corpus")
FUZZER = os.path.join("boardtag", "fuzz", "network_func_handle_fuzzer")


@pytest.fixture(scope="module")
def fuzzer(tmp_path_factory):
    if shutil.which("clang++") is None:
        pytest.fail("clang++ is needed for the fuzz target (tools/install-deps.sh installs it)")
    build = os.environ.get("BOARDTAG_FUZZ_BUILD_DIR") or str(tmp_path_factory.mktemp("fuzz-build"))
    env = dict(os.environ, CC="clang", CXX="clang++")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["meson", "setup", build, paths.REPO, "-Dfuzz=true",
                        "-Dpython_modules=disabled", "-Dsim=disabled", "-Dwerror=true"],
                       env=env, check=True, capture_output=True, timeout=240)
    subprocess.run(["ninja", "-C", build, FUZZER], env=env, check=True, capture_output=True,
                   timeout=240)
    return os.path.join(build, FUZZER)


def test_fuzz_network_func_handle(fuzzer, tmp_path):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    r = subprocess.run([fuzzer, f"-max_total_time={FUZZ_SECONDS}", "-timeout=10",
                        "-rss_limit_mb=2048", f"-artifact_prefix={tmp_path}/",
                        "-print_final_stats=1", str(corpus), SEEDS],
                       capture_output=True, text=True, timeout=FUZZ_SECONDS + 120)
    assert r.returncode == 0, r.stderr[-4000:]
    assert "Done " in r.stderr
    assert not [p for p in os.listdir(tmp_path) if p.startswith(("crash-", "leak-", "timeout-"))]
