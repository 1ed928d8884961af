"""The builds under test and how a test gets one. make test names every
build by its variable, so a named build must be there (the test fails); a
build left out by hand is skipped (support.prerequisites)."""

import glob
import os
from dataclasses import dataclass

from support import paths
from support.prerequisites import lacking


def missing(variable, why):
    """A build named by its variable must be there; one left out is skipped."""
    lacking(why, variable)


@dataclass
class Tool:
    """One build of boardtag and the command line that runs it on a board."""
    kind: str
    path: str
    prefix: tuple = ()

    def argv(self, *args):
        return [*self.prefix, self.path, *args]


# kind: (environment variable, build directory, command prefix)
BOARDTAG_BUILDS = {
    "native": ("BUILD_DIR", paths.BUILD_DIR, ()),
    "arm": ("BUILD_ARM_DIR", paths.BUILD_ARM_DIR, ("qemu-arm-static",)),
    "asan": ("BUILD_SAN_DIR", paths.BUILD_SAN_DIR, ()),
}


def boardtag_build(kind):
    """One build of boardtag."""
    variable, build, prefix = BOARDTAG_BUILDS[kind]
    tool = Tool(kind, os.path.join(build, "boardtag", "boardtag"), prefix)
    if not os.access(tool.path, os.X_OK):
        missing(variable, f"no {kind} boardtag at {tool.path} (set {variable})")
    return tool


# kind: (environment variable, build directory) of the Python modules
MODULE_BUILDS = {
    "plain": ("BUILD_DIR", paths.BUILD_DIR),
    "asan": ("BUILD_SAN_DIR", paths.BUILD_SAN_DIR),
    "tsan": ("BUILD_TSAN_DIR", paths.BUILD_TSAN_DIR),
}


def module_build_missing(kind, subdir, module):
    """Why the module of that build cannot be used, or None."""
    variable, build = MODULE_BUILDS[kind]
    if glob.glob(os.path.join(build, subdir, module + "*.so")):
        return None
    return f"no {kind} build of {module} in {build} (set {variable})"


def require_module(kind, subdir, module):
    why = module_build_missing(kind, subdir, module)
    if why:
        missing(MODULE_BUILDS[kind][0], why)


def built_file(variable, build, relative, what):
    """A file of a build (a test program, a shim), which must be there."""
    path = os.path.join(build, relative)
    if not os.path.exists(path):
        missing(variable, f"no {what} at {path} (set {variable})")
    return path


def fault_shim():
    """The preloadable fault shim of the native build (tests/boardtag)."""
    return built_file("BUILD_DIR", paths.BUILD_DIR,
                      os.path.join("tests", "fault_shim.so"), "fault shim")


def dispatcher_fuzzer():
    """The libFuzzer target of the clang build (make build-fuzz)."""
    return built_file("BUILD_FUZZ_DIR", paths.BUILD_FUZZ_DIR,
                      os.path.join("boardtag", "fuzz", "network_func_handle_fuzzer"),
                      "fuzz target")


FUZZ_SEEDS = os.path.join(paths.REPO, "boardtag", "fuzz", "corpus")
