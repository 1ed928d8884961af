"""Python snippets run inside a simulated board by the simulator's tests."""

import json
import textwrap

PY = "/usr/bin/python3"
T = 30  # generous bound on every command

# call(f, *args): f's result (bytes as hex), or the errno's name when it raises.
CALL = textwrap.dedent("""
    import errno
    def call(f, *a):
        try:
            r = f(*a)
            return r.hex() if isinstance(r, bytes) else r
        except OSError as e:
            return errno.errorcode[e.errno]
""")


def run_py(board, code, prelude="", station=False, **kw):
    """Runs prelude, then the snippet code, on the board (or its station) and
    returns the JSON it prints."""
    run = board.station_run if station else board.run
    r = run([PY, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
            timeout=T, **kw)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)
