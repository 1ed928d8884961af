"""The type stubs against the built modules: the same public names, and for
every function, constructor and method the same number of positional
arguments, the same keyword parameters, the same finality of types and the
same doc string as the module's own (its signature block aside)."""

import ast
import inspect
import json
import os
import subprocess
import sys

import pytest

from support import paths
from support.prerequisites import lacking

STUBS_DIR = os.path.join(paths.REPO, "stubs")
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_probe.py")
MODULE_DIRS = {"pinbus": "gpio", "pinwatch": "gpio", "railmeter": "railmeter"}


def _signature(fn, method):
    a = fn.args
    positional = a.posonlyargs + a.args
    if method:
        positional = positional[1:]
    posonly = len(a.posonlyargs) - (1 if method and a.posonlyargs else 0)
    return {
        "least": len(positional) - len(a.defaults),
        "most": None if a.vararg else len(positional),
        "keywords": {p.arg: i >= posonly for i, p in enumerate(positional)},
        "doc": ast.get_docstring(fn),
    }


def _is_final(cls):
    return any(getattr(d, "id", getattr(d, "attr", None)) == "final" for d in cls.decorator_list)


def stub_model(name):
    """What the stub declares, read from its syntax tree."""
    with open(os.path.join(STUBS_DIR, name + ".pyi")) as f:
        tree = ast.parse(f.read())
    model = {"doc": ast.get_docstring(tree), "names": set(), "functions": {}, "classes": {}}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            model["functions"][node.name] = _signature(node, method=False)
            model["names"].add(node.name)
        elif isinstance(node, ast.ClassDef):
            defs = {d.name: d for d in node.body if isinstance(d, ast.FunctionDef)}
            init = defs.get("__init__") or defs.get("__new__")
            model["classes"][node.name] = {
                "final": _is_final(node),
                "doc": ast.get_docstring(node),
                "members": sorted(n for n in defs if not n.startswith("__")),
                "constructor": _signature(init, method=True) if init else None,
                "methods": {n: _signature(d, method=True) for n, d in defs.items()
                            if not n.startswith("__")},
            }
            model["names"].add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            model["names"].update(t.id for t in targets if isinstance(t, ast.Name))
    model["names"] = sorted(n for n in model["names"] if not n.startswith("_"))
    return model


def runtime_model(name, stub):
    """What the built module offers, probed in an interpreter of its own."""
    query = {
        "functions": {f: list(s["keywords"]) for f, s in stub["functions"].items()},
        "classes": {c: {"constructor": list((s["constructor"] or {"keywords": {}})["keywords"]),
                        "methods": {m: list(ms["keywords"]) for m, ms in s["methods"].items()}}
                    for c, s in stub["classes"].items()},
    }
    env = dict(os.environ, PYTHONPATH=os.path.join(paths.BUILD_DIR, MODULE_DIRS[name]))
    r = subprocess.run([sys.executable, PROBE, name, json.dumps(query)], env=env,
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def _same_doc(stub_doc, real_doc):
    """The module's doc, as help() shows it, is the stub's."""
    return real_doc is not None and stub_doc == inspect.cleandoc(real_doc)


def assert_same_callable(where, stub, real):
    assert "error" not in real, f"{where}: {real['error']}"
    assert (stub["least"], stub["most"]) == (real["least"], real["most"]), \
        f"{where}: the stub takes {stub['least']}..{stub['most']} positional arguments, " \
        f"the module {real['least']}..{real['most']}"
    for param, by_keyword in stub["keywords"].items():
        if real["keywords"][param] is None:  # the parser stopped at an earlier parameter
            continue
        assert by_keyword == real["keywords"][param], \
            f"{where}: parameter {param!r} is {'' if by_keyword else 'not '}a keyword in the stub"
    if real["doc"] is not None:
        assert _same_doc(stub["doc"], real["doc"]), \
            f"{where}: the stub's doc string is not the module's {real['doc']!r}"


@pytest.fixture(scope="module")
def built_modules():
    for name, sub in MODULE_DIRS.items():
        if not any(f.startswith(name + ".") and f.endswith(".so")
                   for f in os.listdir(os.path.join(paths.BUILD_DIR, sub))):
            pytest.fail(f"{name} is not built in {paths.BUILD_DIR}")


@pytest.mark.parametrize("name", sorted(MODULE_DIRS))
def test_stub_matches_module(built_modules, name):
    stub = stub_model(name)
    real = runtime_model(name, stub)

    assert stub["names"] == real["names"]
    assert _same_doc(stub["doc"], real["doc"]), f"{name}: module doc"
    for fname, sig in stub["functions"].items():
        assert_same_callable(f"{name}.{fname}", sig, real["functions"][fname])
    for cname, cstub in stub["classes"].items():
        creal = real["classes"][cname]
        where = f"{name}.{cname}"
        assert cstub["members"] == creal["members"], where
        assert cstub["final"] == creal["final"], f"{where}: @final in the stub must match"
        assert _same_doc(cstub["doc"], creal["doc"]), where
        assert cstub["constructor"], f"{where}: the stub declares no __init__"
        creal["constructor"]["doc"] = None  # the type's doc, checked above
        assert_same_callable(f"{where}()", cstub["constructor"], creal["constructor"])
        for mname, msig in cstub["methods"].items():
            assert_same_callable(f"{where}.{mname}", msig, creal["methods"][mname])


def test_drift_is_caught(built_modules, tmp_path, monkeypatch):
    """A stub that has drifted (one argument too many, a keyword that is
    positional-only, a name the module lacks) fails the comparison."""
    good = open(os.path.join(STUBS_DIR, "pinbus.pyi")).read()
    drifts = [
        good.replace("def read_gpio(pin: str, /)", "def read_gpio(pin: str, extra: str, /)"),
        good.replace("def write_gpio(pin: str, level: str, /)", "def write_gpio(pin: str, level: str)"),
        good + "\ndef release_gpio(pin: str, /) -> None: ...\n",
        good.replace('"""Write GPIO level', '"""Write a GPIO level'),
    ]
    monkeypatch.setattr(sys.modules[__name__], "STUBS_DIR", str(tmp_path))
    for text in drifts:
        assert text != good
        (tmp_path / "pinbus.pyi").write_text(text)
        with pytest.raises(AssertionError):
            test_stub_matches_module(None, "pinbus")


def test_stubtest_agrees(built_modules, tmp_path):
    """mypy's own stub checker, which also type-checks the stubs."""
    if subprocess.run([sys.executable, "-c", "import mypy.stubtest"], capture_output=True).returncode:
        lacking("mypy is not installed (tools/install-deps.sh installs python3-mypy)")
    env = dict(os.environ, MYPYPATH=STUBS_DIR, PYTHONPATH=os.pathsep.join(
        os.path.join(paths.BUILD_DIR, d) for d in sorted(set(MODULE_DIRS.values()))))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
                        *sorted(MODULE_DIRS)], env=env, capture_output=True, text=True,
                       timeout=240, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
