#!/bin/sh
# Installs the Debian packages the kit needs to build, test and demonstrate
# itself. Idempotent: when everything is present it only checks and returns.
set -eu

PACKAGES="
meson ninja-build pkg-config g++ clang libclang-rt-14-dev
libfuse3-dev fuse3 bubblewrap iproute2 netcat-openbsd util-linux procps
python3 python3-dev python3-pytest python3-pytest-xdist python3-pytest-timeout
python3-periphery python3-smbus2 python3-matplotlib python3-mesonpy python3-venv python3-mypy
i2c-tools g++-arm-linux-gnueabihf qemu-user-static valgrind linux-perf
postgresql python3-psycopg
chromium chromium-driver python3-selenium
linux-source-6.1 qemu-system-x86 qemu-system-arm gcc-aarch64-linux-gnu g++-aarch64-linux-gnu busybox-static systemd
bc flex bison libelf-dev libssl-dev cpio xz-utils kmod
gcc make git binutils binutils-arm-linux-gnueabihf groff-base strace stress-ng python3-hypothesis
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "install-deps: installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # Other users of apt may hold its lock for a while: wait for them.
    apt-get -o DPkg::Lock::Timeout=600 update -q
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
fi
