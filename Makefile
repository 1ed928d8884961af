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
JOBS      ?= auto
WERROR    ?= true

MESON_NATIVE = -Dwerror=$(WERROR) -Dpython=$(PY)
MESON_ARM    = -Dwerror=$(WERROR) --cross-file cross/arm-linux-gnueabihf.ini \
               -Dpython_modules=disabled -Dsim=disabled -Dstatic_boardtag=true \
               -Dbuildtype=minsize

.PHONY: all deps build build-arm build-asan build-tsan build-fuzz bundle kernels test reliability-report \
        demo bench clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	@[ -f $(BUILD)/build.ninja ] || meson setup $(BUILD) $(MESON_NATIVE)
	ninja -C $(BUILD)

build-arm: deps
	@[ -f $(BUILD_ARM)/build.ninja ] || meson setup $(BUILD_ARM) $(MESON_ARM)
	ninja -C $(BUILD_ARM)

build-asan: deps
	@[ -f $(BUILD_SAN)/build.ninja ] || meson setup $(BUILD_SAN) $(MESON_NATIVE) \
	    -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debug
	ninja -C $(BUILD_SAN)

# The Python modules alone, for the ThreadSanitizer runs of their threads.
build-tsan: deps
	@[ -f $(BUILD_TSAN)/build.ninja ] || meson setup $(BUILD_TSAN) $(MESON_NATIVE) \
	    -Db_sanitize=thread -Db_lundef=false -Dbuildtype=debug -Dsim=disabled
	ninja -C $(BUILD_TSAN)

# clang's build, for the libFuzzer target of the command dispatcher.
build-fuzz: deps
	@[ -f $(BUILD_FUZZ)/build.ninja ] || CC=clang CXX=clang++ meson setup $(BUILD_FUZZ) \
	    -Dwerror=$(WERROR) -Dfuzz=true -Dpython_modules=disabled -Dsim=disabled
	ninja -C $(BUILD_FUZZ)

# The board bundle: static ARM boardtag and the armhf modules, an install
# script and SHA256SUMS in $(BUILD_BUNDLE)/boardkit-VERSION-armhf.tar.gz.
bundle: deps
	BUNDLE_DIR=$(BUILD_BUNDLE) WERROR=$(WERROR) sh tools/bundle.sh

# The real-kernel boards' kernels (x86_64 and arm64, built side by side), the
# project's I2C module and their initramfs, in $(BUILD_KERNEL)/<arch>/;
# rebuilt only when the kernel source package, a fragment or the module
# changes.
kernels: deps
	sh sim/kernel/build-all.sh $(BUILD_KERNEL)

TEST_ENV = BUILD_DIR=$(abspath $(BUILD)) BUILD_ARM_DIR=$(abspath $(BUILD_ARM)) \
	BUILD_KERNEL_DIR=$(abspath $(BUILD_KERNEL)) \
	BUILD_SAN_DIR=$(abspath $(BUILD_SAN)) BUNDLE_DIR=$(abspath $(BUILD_BUNDLE)) \
	BUILD_TSAN_DIR=$(abspath $(BUILD_TSAN)) BUILD_FUZZ_DIR=$(abspath $(BUILD_FUZZ))

# Each test is a work unit of its own (loadgroup), so the long ones, which
# are collected first, start at once on workers of their own. A run records
# its reliability figures in $(BUILD)/reliability/figures and changes no
# tracked file.
test: build build-arm build-asan build-tsan build-fuzz bundle kernels
	$(TEST_ENV) $(PY) -m pytest -n $(JOBS) --dist loadgroup -p no:cacheprovider tests

# tests/RELIABILITY.md: the reliability tests' figures, measured afresh, the
# soaks at their full sizes (minutes each).
reliability-report: build build-asan build-tsan build-fuzz
	rm -rf $(BUILD)/reliability/figures
	REL_SOAK=full $(TEST_ENV) $(PY) -m pytest -n $(JOBS) --dist loadgroup -p no:cacheprovider tests/reliability
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=tests $(PY) -m support.figures

demo: build
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath sim) $(PY) tools/demo.py

# The line's figure still takes its throwaway PostgreSQL server from tests/.
bench: build build-arm
	BUILD_DIR=$(abspath $(BUILD)) PYTHONPATH=$(abspath sim):$(abspath tests) $(PY) bench/run.py

clean:
	rm -rf $(BUILD) $(BUILD_ARM) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_KERNEL)
