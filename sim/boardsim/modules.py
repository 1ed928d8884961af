"""The environment of a Python interpreter inside the board that imports the
kit's modules: one build's modules on its path and, for a sanitized build,
the sanitizer's runtime preloaded into /usr/bin/python3, which is not built
with it. The tests, the benchmarks and the demo all start their scripts
with it.

Each build kind's directory is named by its environment variable (as make
sets them) and defaults to its usual directory in the repository."""

import os
import subprocess

PYTHON = "/usr/bin/python3"
TSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsan.supp")
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# kind: (environment variable, default directory in the repository)
MODULE_BUILDS = {
    "plain": ("BUILD_DIR", "build"),
    "asan": ("BUILD_SAN_DIR", "build-asan"),
    "tsan": ("BUILD_TSAN_DIR", "build-tsan"),
}


def module_dir(kind, subdir):
    """Where the build of kind keeps the modules of subdir ("gpio", ...)."""
    variable, default = MODULE_BUILDS[kind]
    return os.path.join(os.path.abspath(os.environ.get(variable) or os.path.join(_REPO, default)),
                        subdir)

# What a sanitizer prints when it finds something; no run of a sanitized
# build may show one.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "WARNING: ThreadSanitizer", "ThreadSanitizer: reported")

# Set by force_sanitized(): every module run then uses the ASan+UBSan build
# and writes its reports to files under this directory.
_forced_log_dir = None


def force_sanitized(log_dir):
    """Runs every later module script with the ASan+UBSan build, whatever
    build it asks for, its reports going to files under log_dir."""
    global _forced_log_dir
    _forced_log_dir = log_dir


def runtime_library(name):
    """The path of one of gcc's runtime libraries, e.g. "libasan.so"."""
    out = subprocess.run(["gcc", f"-print-file-name={name}"], capture_output=True, text=True,
                         check=True, timeout=60)
    return os.path.realpath(out.stdout.strip())


def effective_kind(kind):
    return "asan" if _forced_log_dir is not None else kind


def module_env(kind="plain", subdirs=("gpio",), extra_paths=(), leaks=True):
    """The environment for the modules of build kind ("plain", "asan",
    "tsan") found in the build's subdirs, then extra_paths. leaks=False:
    leaks are not looked for, for an interpreter run under ptrace (strace),
    where LeakSanitizer cannot work, or a script whose process also runs code
    that was not built with the sanitizer and keeps memory until exit
    (matplotlib, and the fc-list it starts, which inherits the preloaded
    runtime); everything else is checked as ever."""
    kind = effective_kind(kind)
    env = {
        "PATH": "/usr/bin:/bin",
        "PYTHONPATH": ":".join([module_dir(kind, s) for s in subdirs] + [str(p) for p in extra_paths]),
        "PYTHONDONTWRITEBYTECODE": "1",
        "LC_ALL": "C",
    }
    if kind == "asan":
        env["LD_PRELOAD"] = runtime_library("libasan.so")
        # Leaks are looked for at exit. The interpreter's own small-object
        # allocator takes its memory from mappings that LeakSanitizer does not
        # scan, so that everything only they point to would look leaked:
        # with PYTHONMALLOC=malloc every Python object is an allocation of
        # its own, seen (and checked for use after free) by the sanitizer.
        env["PYTHONMALLOC"] = "malloc"
        env["ASAN_OPTIONS"] = (f"detect_leaks={1 if leaks else 0}:"
                               "abort_on_error=0:halt_on_error=1")
        env["LSAN_OPTIONS"] = f"suppressions={LSAN_SUPPRESSIONS}:print_suppressions=0"
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
        if _forced_log_dir is not None:
            env["ASAN_OPTIONS"] += f":log_path={_forced_log_dir}/asan"
            env["UBSAN_OPTIONS"] += f":log_path={_forced_log_dir}/ubsan"
    elif kind == "tsan":
        env["LD_PRELOAD"] = runtime_library("libtsan.so")
        env["TSAN_OPTIONS"] = (f"suppressions={TSAN_SUPPRESSIONS}:halt_on_error=0:"
                               "exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0")
    return env


def _aslr_off_works():
    try:
        return subprocess.run(["setarch", os.uname().machine, "-R", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def module_argv(kind, script):
    argv = [PYTHON, str(script)]
    # The TSan runtime of gcc 12 needs the address layout of a kernel with
    # fewer random bits than some have; without randomisation it always fits.
    if effective_kind(kind) == "tsan" and _aslr_off_works():
        argv = ["setarch", os.uname().machine, "-R", *argv]
    return argv
