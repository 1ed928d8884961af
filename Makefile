# Commands of the kit. Every target installs what is missing first, so each
# works by itself on a fresh Debian 12 machine (as root).

PY        ?= /usr/bin/python3
BUILD     ?= build
BUILD_ARM ?= build-arm
BUILD_SAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_BUNDLE ?= build-bundle
BUILD_FUZZ ?= build-fuzz
BUILD_KERNEL ?= build-kernel
BUILD_ROOTFS ?= build-rootfs
# pytest workers: the CPUs this make may use. (xdist's "auto" counts
# physical cores through psutil, which ignores affinity and may count one
# core on a two-vCPU machine.)
JOBS      ?= $(shell nproc)
WERROR    ?= true
, := ,

MESON_NATIVE = -Dwerror=$(WERROR) -Dpython=$(PY)
MESON_ARM    = -Dwerror=$(WERROR) --cross-file cross/arm-linux-gnueabihf.ini \
               -Dpython_modules=disabled -Dsim=disabled -Dstatic_boardtag=true \
               -Dbuildtype=minsize

.PHONY: all deps build build-arm build-asan build-tsan build-fuzz bundle kernels rootfs check test \
        reliability-report demo bench clean

all: build

# $(call setup,DIR,OPTIONS[,ENV]): meson setup of DIR, and setup --reconfigure
# whenever OPTIONS (or ENV, e.g. the compilers) differ from those DIR was last
# set up with, as DIR/.make-setup records them. Outputs that the build no
# longer makes (a module renamed, say) are removed, so that nothing stale is
# imported ahead of what the build makes now.
setup = @want='$(strip $(3) $(2))'; \
	if [ ! -f $(1)/build.ninja ]; then $(3) meson setup $(1) $(2) || exit 1; \
	elif [ "$$(cat $(1)/.make-setup 2>/dev/null)" != "$$want" ]; then \
	    $(3) meson setup --reconfigure $(1) $(2) || exit 1; fi; \
	echo "$$want" > $(1)/.make-setup; \
	ninja -C $(1) -t cleandead >/dev/null

deps:
	@sh tools/install-deps.sh

build: deps
	$(call setup,$(BUILD),$(MESON_NATIVE))
	ninja -C $(BUILD)

build-arm: deps
	$(call setup,$(BUILD_ARM),$(MESON_ARM))
	ninja -C $(BUILD_ARM)

build-asan: deps
	$(call setup,$(BUILD_SAN),$(MESON_NATIVE) -Db_sanitize=address$(,)undefined -Db_lundef=false \
	    -Dbuildtype=debug)
	ninja -C $(BUILD_SAN)

# The Python modules alone, for the ThreadSanitizer runs of their threads.
build-tsan: deps
	$(call setup,$(BUILD_TSAN),$(MESON_NATIVE) -Db_sanitize=thread -Db_lundef=false \
	    -Dbuildtype=debug -Dsim=disabled)
	ninja -C $(BUILD_TSAN)

# clang's build, for the libFuzzer target of the command dispatcher.
build-fuzz: deps
	$(call setup,$(BUILD_FUZZ),-Dwerror=$(WERROR) -Dfuzz=true -Dpython_modules=disabled \
	    -Dsim=disabled,CC=clang CXX=clang++)
	ninja -C $(BUILD_FUZZ)

# The board bundles: static ARM boardtag and the modules of one board
# architecture, an install script and SHA256SUMS, in
# $(BUILD_BUNDLE)/boardkit-VERSION-armhf.tar.gz and ...-arm64.tar.gz.
bundle: deps
	BUNDLE_DIR=$(BUILD_BUNDLE) WERROR=$(WERROR) sh tools/bundle.sh

# The real-kernel boards' kernels (x86_64 and arm64, built side by side), the
# project's I2C module and their initramfs, in $(BUILD_KERNEL)/<arch>/;
# rebuilt only when the kernel source package, a fragment or the module
# changes.
kernels: deps
	sh sim/kernel/build-all.sh $(BUILD_KERNEL)

# The root filesystems the bundles are tried on: Debian bullseye, bookworm
# and trixie (Python 3.9, 3.11, 3.13) for armhf, arm64 and amd64, in
# $(BUILD_ROOTFS)/SUITE-ARCH; made again only when a package's version
# changed.
ROOTFS_SUITES = bullseye bookworm trixie
ROOTFS_ARCHES = armhf arm64 amd64
rootfs: deps
	@for suite in $(ROOTFS_SUITES); do for arch in $(ROOTFS_ARCHES); do \
	    sh tools/rootfs.sh $$suite $$arch $(BUILD_ROOTFS) || exit 1; done; done

TEST_ENV = BUILD_DIR=$(abspath $(BUILD)) BUILD_ARM_DIR=$(abspath $(BUILD_ARM)) \
	BUILD_KERNEL_DIR=$(abspath $(BUILD_KERNEL)) BUILD_ROOTFS_DIR=$(abspath $(BUILD_ROOTFS)) \
	BUILD_SAN_DIR=$(abspath $(BUILD_SAN)) BUNDLE_DIR=$(abspath $(BUILD_BUNDLE)) \
	BUILD_TSAN_DIR=$(abspath $(BUILD_TSAN)) BUILD_FUZZ_DIR=$(abspath $(BUILD_FUZZ))

# The everyday lane: the native build and the suite on the simulated board,
# without the long tests, the kernel boards, the bundle and the other builds
# (tests/README.md says what it covers). make test is the whole suite.
check: build
	BOARDKIT_LANE=check BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -n $(JOBS) --dist loadgroup \
	    -p no:cacheprovider tests

# Each test is a work unit of its own (loadgroup), so the long ones, which
# are collected first, start at once on workers of their own. A run records
# its reliability figures in $(BUILD)/reliability/figures and changes no
# tracked file. BOARDKIT_MAKE_TEST=1: whatever a test lacks (root, /dev/fuse,
# a build, a kernel, a package) fails it instead of skipping it.
test: build build-arm build-asan build-tsan build-fuzz bundle kernels rootfs
	BOARDKIT_MAKE_TEST=1 $(TEST_ENV) $(PY) -m pytest -n $(JOBS) --dist loadgroup -p no:cacheprovider tests

# tests/RELIABILITY.md: the reliability tests' figures, measured afresh, the
# soaks at their full sizes (minutes each).
reliability-report: build build-asan build-tsan build-fuzz kernels
	rm -rf $(BUILD)/reliability/figures
	BOARDKIT_MAKE_TEST=1 REL_SOAK=full $(TEST_ENV) $(PY) -m pytest -n $(JOBS) --dist loadgroup -p no:cacheprovider tests/reliability
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=tests $(PY) -m support.figures

demo: build
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath sim) $(PY) tools/demo.py

# The line's figure still takes its throwaway PostgreSQL server from tests/.
bench: build build-arm
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath sim):$(abspath tests) $(PY) bench/run.py

clean:
	rm -rf $(BUILD) $(BUILD_ARM) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_BUNDLE) \
	    $(BUILD_KERNEL) $(BUILD_ROOTFS)
