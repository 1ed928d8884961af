"""Every function and method of pinbus, pinwatch and railmeter called with
arguments Hypothesis makes up (wrong types, huge, empty and non-UTF-8 texts,
embedded NULs, boundary and huge numbers, keywords where none are taken,
objects whose __str__ or __index__ raise, callbacks and __index__ methods
that call back into the module), with the ASan+UBSan build on the simulated
board, while edges flow and callbacks run. Every refusal must be an ordinary
exception; no crash, no sanitizer report, and no descriptor or thread left
over once the objects are gone (api_fuzz_driver.py)."""

import os
import random
import textwrap

import pytest

from support import figures
from support.builds import require_module
from support.env import module_argv, module_env
from support.gpio import PRELUDE
from support.scripts import BoardScript

HERE = os.path.dirname(os.path.abspath(__file__))

# Seconds of fuzzing per module: fits the suite; longer runs locally with
# REL_API_FUZZ_SECONDS. REL_API_FUZZ_SEED repeats a run.
FUZZ_SECONDS = float(os.environ.get("REL_API_FUZZ_SECONDS", "40"))
LINES = {"pinbus": [110, 111], "pinwatch": [114, 115]}
# Huge counts must come back as a failed allocation (an exception), as from
# the C library's malloc, instead of ending the process in ASan's allocator.
MAY_RETURN_NULL = ":allocator_may_return_null=1"


def fuzz_script(board, script, subdirs, storage):
    """The driver with the ASan+UBSan modules; Hypothesis keeps its files
    under storage instead of the working directory."""
    env = module_env("asan", subdirs, extra_paths=(HERE,))
    env["ASAN_OPTIONS"] += MAY_RETURN_NULL
    env["HYPOTHESIS_STORAGE_DIRECTORY"] = str(storage)
    return BoardScript(board, module_argv("asan", script), env, sanitized=True,
                       finish_timeout=FUZZ_SECONDS + 180)


@pytest.mark.long
@pytest.mark.timeout(FUZZ_SECONDS + 240)
@pytest.mark.parametrize("module", ["pinbus", "pinwatch", "railmeter"])
def test_module_api_fuzz(make_board, start_script, module, tmp_path):
    run_seed = int(os.environ.get("REL_API_FUZZ_SEED") or random.randrange(2**32))
    lines = LINES.get(module, [])
    board = make_board(eth0=False, i2c=module == "railmeter")
    if module == "railmeter":
        board.i2c.set_waveform(0x40, "sine", 2000, 1500, 20)
    for n in lines:
        board.gpio.edge_train(n, 10_000_000, 1000)
    subdir = "railmeter" if module == "railmeter" else "gpio"
    require_module("asan", subdir, module)
    s = start_script(board, PRELUDE + textwrap.dedent(f"""
        import api_fuzz_driver
        api_fuzz_driver.main({module!r}, {FUZZ_SECONDS}, {run_seed}, {lines})
    """), launch=fuzz_script, subdirs=(subdir,), storage=tmp_path / "hypothesis")
    out = s.finish()
    res = out.result
    seen = f"seed {run_seed}: {res['finding_count']} findings, {res['findings']}"
    assert res["findings"] == [] and res["finding_count"] == 0, seen
    # Every function and method was called.
    assert set(res["names"]) <= {name.split("[")[0] for name, n in res["per_target"].items() if n}, \
        res["per_target"]
    assert res["fds"][1] == res["fds"][0], res
    assert res["threads"][1] == res["threads"][0], res
    figures.record("test_api_fuzz", **{f"api_fuzz.{module}.calls": res["calls"],
                                       f"api_fuzz.{module}.refused": res["refused"],
                                       f"api_fuzz.{module}.findings": 0})
