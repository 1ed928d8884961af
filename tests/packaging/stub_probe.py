"""Reports what the built extension modules really offer, as JSON on standard
output: usage: stub_probe.py MODULE QUERY_JSON.

QUERY_JSON names, per callable, the parameter names the stub gives it, so the
probe can try each as a keyword. Every probe call is made with arguments the
module's argument parser refuses (too many, or objects of no convertible type),
so no call reaches the function body; a call that does is reported as "ran".
Run it in a process of its own: importing pinbus replaces SIGINT handling.
"""

import importlib
import json
import re
import sys

TOO_MANY = 20
Py_TPFLAGS_BASETYPE = 1 << 10

_ARITY = [
    (re.compile(r"takes no arguments"), lambda m: (0, 0)),
    (re.compile(r"takes exactly one argument"), lambda m: (1, 1)),
    (re.compile(r"takes exactly (\d+) arguments?"), lambda m: (int(m[1]), int(m[1]))),
    (re.compile(r"takes from (\d+) to (\d+) arguments?"), lambda m: (int(m[1]), int(m[2]))),
    (re.compile(r"takes at most (\d+) arguments?"), lambda m: (None, int(m[1]))),
]
_TOO_FEW = re.compile(r"missing required argument|takes at least|takes exactly|takes from")
_NO_KEYWORD = re.compile(
    r"takes no keyword arguments|is an invalid keyword argument|missing required argument '(\w+)'"
    r"|takes exactly \d+ arguments? \(0 given\)")


def _call(f, args=(), kwargs=None):
    """The TypeError text of a refused call, or None when the call ran."""
    try:
        f(*args, **(kwargs or {}))
    except TypeError as e:
        return str(e)
    except Exception:
        pass  # the parser let the arguments through and the body failed
    return None


def arity(f):
    """(least, most) positional arguments f takes, or the refusal it gave."""
    message = _call(f, [object()] * TOO_MANY)
    if message is None:
        return {"error": f"ran with {TOO_MANY} arguments"}
    for pattern, result in _ARITY:
        m = pattern.search(message)
        if m:
            least, most = result(m)
            break
    else:
        return {"error": message}
    if least is None:  # optional parameters: find the first count that parses
        least = most
        for count in range(most):
            message = _call(f, [object()] * count)
            if message is None or not _TOO_FEW.search(message):
                least = count
                break
    return {"least": least, "most": most}


def keyword_accepted(f, name):
    """True or False; None when the parser stopped at an earlier parameter
    (it reports the first missing one) and so said nothing about this one."""
    message = _call(f, (), {name: object()})
    if message is None:
        return True
    m = _NO_KEYWORD.search(message)
    if not m:
        return True  # the parser took the keyword and refused its value
    if m[1] is not None and m[1] != name:
        return None
    return False


def describe(f, keywords):
    d = arity(f)
    d["keywords"] = {name: keyword_accepted(f, name) for name in keywords}
    d["doc"] = getattr(f, "__doc__", None)
    return d


def main():
    name, query = sys.argv[1], json.loads(sys.argv[2])
    module = importlib.import_module(name)
    report = {"doc": module.__doc__, "names": sorted(n for n in dir(module) if not n.startswith("_")),
              "functions": {}, "classes": {}}
    for fname, keywords in query.get("functions", {}).items():
        if callable(getattr(module, fname, None)):
            report["functions"][fname] = describe(getattr(module, fname), keywords)
    for cname, cquery in query.get("classes", {}).items():
        cls = getattr(module, cname, None)
        if not isinstance(cls, type):
            continue
        bare = cls.__new__(cls)  # not initialised: refused calls never touch it
        report["classes"][cname] = {
            "final": not cls.__flags__ & Py_TPFLAGS_BASETYPE,
            "doc": cls.__doc__,
            "members": sorted(n for n in vars(cls) if not n.startswith("__")),
            "constructor": describe(cls, cquery.get("constructor", [])),
            "methods": {m: describe(getattr(bare, m), keywords)
                        for m, keywords in cquery.get("methods", {}).items() if hasattr(bare, m)},
        }
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
