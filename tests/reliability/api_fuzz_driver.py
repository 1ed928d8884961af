"""Runs inside a board: calls every function and method of one module with
arguments Hypothesis makes up, and reports what went wrong.

A call may refuse its arguments with any ordinary exception (an Exception
subclass other than SystemError); a SystemError, any other BaseException, a
crash or a sanitizer report is a finding. After the run every object made is
dropped, pinbus's watchers are stopped, and the process must be back to the
descriptors and threads it had before the first call.

main(module, seconds, seed, lines) prints one RESULT line:
{"calls", "refused", "findings", "fds": [before, after], "threads": [before, after]}.
"""

import faulthandler
import gc
import json
import os
import sys
import time

from hypothesis import HealthCheck, Phase, given, seed as hypothesis_seed, settings
from hypothesis import strategies as st

# Findings kept in full; more are only counted.
KEEP_FINDINGS = 20
# Watchers started by the fuzz live until their object goes or the run is
# stopped; beyond this many threads a call that would start one is left out.
THREAD_CAP = 64
# How long the watchers and samplers of the dropped objects may take to end:
# each ends at once, but a loaded machine may take seconds per sysfs round
# trip; a thread still there after this long is a leak.
SETTLE_SECONDS = 60


class TimeUp(Exception):
    """Ends the run."""


class Trap(Exception):
    """What the hostile objects raise."""


class BadStr:
    def __str__(self):
        raise Trap("__str__")

    def __repr__(self):
        # Hypothesis shows the values it draws; the modules' messages may
        # still try str().
        return f"<{type(self).__name__}>"


class BadIndex:
    def __index__(self):
        raise Trap("__index__")

    __int__ = __index__

    def __float__(self):
        raise Trap("__float__")


class Index:
    """An integer only through __index__, of any size, or of a wrong type."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class BadEverything(BadStr, BadIndex):
    def __eq__(self, other):
        raise Trap("__eq__")

    def __hash__(self):
        raise Trap("__hash__")

    def __bool__(self):
        raise Trap("__bool__")

    def __len__(self):
        raise Trap("__len__")

    def __iter__(self):
        raise Trap("__iter__")

    def __call__(self, *args):
        raise Trap("__call__")


class Reenter:
    """Calls back into the module while it parses an argument or calls a
    callback: from __index__, __str__ and __call__."""

    def __init__(self, action, value):
        self.action = action
        self.value = value

    def _reenter(self):
        self.action()
        return self.value

    def __index__(self):
        return self._reenter()

    def __call__(self, *args):
        self._reenter()

    def __repr__(self):
        return "Reenter()"


BOUNDARY_INTS = [0, 1, -1, 2, 0x40, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**63 - 1, 2**63,
                 -2**63 - 1, 2**64, 10**100, -10**100]
BOUNDARY_TEXTS = ["", "0", "1", "-1", "2", " 1", "1\n", "+7", "0x10", "1e3", "both", "rising",
                  "falling", "none", "in", "out", "high", "low", "\x00", "1\x00", "\x001",
                  "\udcff", "\ud800", "\U0010ffff", "é", "\n", "\t", "..", ".", "9" * 30,
                  "-" + "9" * 30, "2147483647", "2147483648", "-2147483649", "x" * 5000,
                  "1" * 70000]


def values(lines, reentrant_actions):
    """Arguments of every kind. Texts never hold "/": the modules put a line
    text into sysfs paths as it is, and the board shares the host's files
    outside its devices."""
    texts = st.one_of(
        st.sampled_from(BOUNDARY_TEXTS + [str(n) for n in lines]),
        st.text(st.characters(blacklist_characters="/", blacklist_categories=()), max_size=40),
        st.text(st.characters(whitelist_categories=("Cs", "Cc", "Nd")), max_size=12),
        # Long texts from a few draws: Hypothesis's own buffer is a few kB.
        st.tuples(st.sampled_from("9xé\udcff\x00 "), st.integers(1000, 100000)).map(
            lambda t: t[0] * t[1]))
    ints = st.one_of(st.sampled_from(BOUNDARY_INTS), st.integers(),
                     st.integers(-300, 70000))
    scalars = st.one_of(
        st.none(), st.booleans(), ints, texts,
        st.floats(allow_nan=True, allow_infinity=True),
        st.binary(max_size=40).flatmap(lambda b: st.sampled_from([b, bytearray(b), memoryview(b)])),
        st.builds(Index, st.one_of(ints, st.just(1.5), st.just("1"), st.none())),
        # Made at each draw: Hypothesis hashes what a strategy is built from.
        st.sampled_from([BadStr, BadIndex, BadEverything, object, lambda: int, lambda: print,
                         lambda: lambda *a: None, lambda: lambda: None,
                         lambda: type("Odd", (), {})]).map(lambda make: make()),
        st.builds(Reenter, st.sampled_from(reentrant_actions), st.one_of(ints, texts)))
    anything = st.one_of(scalars, st.lists(scalars, max_size=3), st.tuples(scalars),
                         st.dictionaries(texts, scalars, max_size=2))
    # Texts and integers alone, of the kinds the functions take, so that
    # more calls get past the argument parsing into the modules' own work.
    plain = st.one_of(texts, ints)
    return anything, plain


KEYWORDS = ["pin", "level", "edge", "callback", "count", "isr_num", "address", "reg", "value",
            "sample_interval_us", "sample_count", "self", "args", "", "\udcff"]


class Fuzz:
    def __init__(self, targets, lines, reentrant_actions, hold_back):
        self.targets = targets          # [(name, callable)]
        self.lines = lines
        self.reentrant_actions = reentrant_actions
        self.hold_back = hold_back      # (name, args, kwargs) -> bool: a call left out
        self.calls = 0
        self.refused = 0
        self.held_back = 0
        self.findings = []
        self.finding_count = 0
        self.per_target = {name: 0 for name, _ in targets}

    def finding(self, name, args, kwargs, what):
        self.finding_count += 1
        if len(self.findings) < KEEP_FINDINGS:
            try:
                shown = repr((args, kwargs))[:300]
            except Exception:  # a hostile repr
                shown = "(arguments without repr)"
            self.findings.append(f"{name}{shown}: {what}")

    def call(self, name, fn, args, kwargs):
        if self.hold_back(name, args, kwargs) or (
                name.startswith("wait_interrupt") and threads() > THREAD_CAP):
            self.held_back += 1
            return
        self.calls += 1
        self.per_target[name] += 1
        try:
            fn(*args, **kwargs)
        except SystemError as e:
            self.finding(name, args, kwargs, f"SystemError {e}")
        except Exception:
            self.refused += 1
        except BaseException as e:  # noqa: B036  a refusal must be an Exception
            self.finding(name, args, kwargs, f"{type(e).__name__} {e}")

    def run(self, seconds, run_seed):
        deadline = time.monotonic() + seconds
        arg, plain = values(self.lines, self.reentrant_actions)
        one_call = st.tuples(st.sampled_from(range(len(self.targets))),
                             st.one_of(st.lists(arg, max_size=4), st.lists(plain, max_size=3)),
                             st.one_of(st.just({}), st.dictionaries(st.sampled_from(KEYWORDS), arg,
                                                                    max_size=2)))

        @hypothesis_seed(run_seed)
        @settings(max_examples=10**7, deadline=None, database=None, phases=[Phase.generate],
                  suppress_health_check=list(HealthCheck), report_multiple_bugs=False)
        @given(st.lists(one_call, min_size=1, max_size=6))
        def sequence(calls):
            if time.monotonic() > deadline:
                # Hypothesis has no time budget of its own.
                raise TimeUp
            for index, args, kwargs in calls:
                name, fn = self.targets[index]
                self.call(name, fn, args, kwargs)

        try:
            sequence()
        except TimeUp:
            pass
        except BaseException as e:  # noqa: B036  the fuzz itself must not fail
            self.finding("hypothesis", (), {}, f"{type(e).__name__} {e}")
        else:
            self.finding("hypothesis", (), {}, "ran out of examples before the time was up")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def threads():
    return len(os.listdir("/proc/self/task"))


def settle(before_threads):
    deadline = time.monotonic() + SETTLE_SECONDS
    while threads() > before_threads and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)


# -- the three modules -------------------------------------------------------

def pinbus_targets(lines):
    import pinbus
    names = sorted(n for n in dir(pinbus) if not n.startswith("_") and callable(getattr(pinbus, n)))
    targets = [(n, getattr(pinbus, n)) for n in names]
    line = str(lines[0])
    actions = [lambda: pinbus.set_callback(lambda data: None), pinbus.get_timestamps,
               pinbus.set_collect_flag, lambda: pinbus.read_gpio(line),
               lambda: pinbus.set_callback(Reenter(pinbus.get_timestamps, 0))]

    def hold_back(name, args, kwargs):
        # A stop ends every watcher for the life of the process: called
        # with arguments (and so refused) during the run, for real at its end.
        return name == "stop_isr_thread" and not args and not kwargs

    def prepare():
        # Watchers with callbacks on lines whose edges flow, so that
        # callbacks (also re-entrant ones) run during the fuzz.
        pinbus.set_callback(Reenter(pinbus.set_collect_flag, 0))
        for n in lines:
            pinbus.init_pinwatch(str(n), "both")
            pinbus.wait_interrupt(str(n), "3")
        pinbus.set_collect_flag()

    def finish():
        pinbus.stop_isr_thread()

    return targets, actions, hold_back, prepare, finish, names


class Objects:
    """The objects of one type made during the run (the latest `keep`
    stay alive until the end), and the type's constructor and methods as
    targets: each method on a fresh object, on one never initialised, on
    the latest made, and unbound (with whatever receiver the fuzz gives)."""

    def __init__(self, cls, type_name, fresh_args, keep):
        self.cls = cls
        self.fresh_args = fresh_args
        self.keep = keep
        self.live = []
        self.methods = sorted(n for n in dir(cls) if not n.startswith("_")
                              and callable(getattr(cls, n)))
        self.names = [type_name, *self.methods]
        self.targets = [(type_name, self.make)]
        for m in self.methods:
            for kind in ("fresh", "bare", "latest"):
                self.targets.append((f"{m}[{kind}]", lambda *a, _m=m, _k=kind, **kw:
                                     getattr(cls, _m)(self.receiver(_k), *a, **kw)))
            self.targets.append((f"{m}[unbound]", getattr(cls, m)))
        # Initialising an object again is a method call like any other.
        self.targets.append(("__init__[latest]",
                             lambda *a, **kw: self.receiver("latest").__init__(*a, **kw)))

    def make(self, *args, **kwargs):
        obj = self.cls(*args, **kwargs)
        self.live.append(obj)
        if len(self.live) > self.keep:
            del self.live[0]
        return obj

    def receiver(self, kind):
        if kind == "fresh":
            return self.make(*self.fresh_args)
        if kind == "latest" and self.live:
            return self.live[-1]
        return self.cls.__new__(self.cls)

    def latest(self, action):
        """action(latest object), or nothing when there is none."""
        if self.live:
            action(self.live[-1])

    def drop_latest(self):
        if self.live:
            self.live.pop()

    def finish(self):
        self.live.clear()


def pinwatch_targets(lines):
    import pinwatch
    line = str(lines[0])
    objects = Objects(pinwatch.GPIO, "GPIO", (line, "both", None), keep=8)
    actions = [lambda: objects.latest(lambda g: g.init(line, "both", None)),
               objects.drop_latest, lambda: objects.make(line, "rising", print),
               lambda: objects.latest(lambda g: g.wait_interrupt())]

    def prepare():
        # Watchers whose callbacks re-enter the module while edges flow.
        for n in lines:
            objects.make(str(n), "both", Reenter(actions[0], 0)).wait_interrupt()

    return objects.targets, actions, lambda *a: False, prepare, objects.finish, objects.names


def railmeter_targets(address):
    import railmeter
    objects = Objects(railmeter.I2CHandle, "I2CHandle", (address,), keep=4)
    actions = [lambda: objects.latest(lambda h: h.start_sampling(100, 50)),
               lambda: objects.latest(lambda h: h.get_data()),
               lambda: objects.latest(lambda h: h.__init__(address)),
               objects.drop_latest, lambda: objects.make(address)]

    def as_int(v):
        if isinstance(v, (Index, Reenter)):
            v = v.value
        return v if isinstance(v, int) else None

    def hold_back(name, args, kwargs):
        # A handle dropped during a run waits for the sampler's current sleep,
        # which lasts up to one interval: intervals beyond 20 ms would only
        # make the run wait. Counts beyond a million only take memory.
        if not name.startswith("start_sampling"):
            return False
        given_args = list(args) + list(kwargs.values())
        interval = as_int(given_args[0]) if given_args else None
        count = as_int(given_args[1]) if len(given_args) > 1 else None
        return (interval is not None and interval > 20000) or (count is not None and count > 10**6)

    return objects.targets, actions, hold_back, lambda: None, objects.finish, objects.names


def main(module, seconds, run_seed, lines, address=0x40):
    if module == "pinbus":
        targets, actions, hold_back, prepare, finish, names = pinbus_targets(lines)
    elif module == "pinwatch":
        targets, actions, hold_back, prepare, finish, names = pinwatch_targets(lines)
    else:
        targets, actions, hold_back, prepare, finish, names = railmeter_targets(address)
    # A run that hangs shows where, and ends.
    faulthandler.dump_traceback_later(seconds + SETTLE_SECONDS + 60, exit=True)
    gc.collect()
    fds_before, threads_before = open_fds(), threads()
    fuzz = Fuzz(targets, lines, actions, hold_back)
    prepare()
    fuzz.run(seconds, run_seed)
    finish()
    settle(threads_before)
    gc.collect()
    sys.stdout.write("RESULT " + json.dumps({
        "names": names, "calls": fuzz.calls, "refused": fuzz.refused, "held_back": fuzz.held_back,
        "per_target": fuzz.per_target, "findings": fuzz.findings,
        "finding_count": fuzz.finding_count,
        "fds": [fds_before, open_fds()], "threads": [threads_before, threads()],
    }) + "\n")
    sys.stdout.flush()
