"""Python snippets run inside a simulated board by the simulator's tests."""

import textwrap

from support.env import PYTHON as PY
from support.scripts import RUN_TIMEOUT, run_py  # noqa: F401

T = RUN_TIMEOUT  # the older name, still used by some modules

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
