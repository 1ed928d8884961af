"""Fuzzes the command dispatcher (network_func_handle) for a bounded time with
libFuzzer, ASan and UBSan, from the seed corpus in boardtag/fuzz/corpus. The
EEPROM writers and the update are stand-ins there: nothing is written and no
script runs. The target is the clang build's (make build-fuzz)."""

import os
import subprocess

from support.builds import FUZZ_SEEDS as SEEDS

FUZZ_SECONDS = int(os.environ.get("BOARDTAG_FUZZ_SECONDS", "30"))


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
