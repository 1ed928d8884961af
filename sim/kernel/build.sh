#!/bin/sh
# Builds one board kernel from Debian's linux-source-6.1 with this directory's
# config fragments, the project's I2C adapter module against it, and the
# initramfs the board boots.
#
#   sim/kernel/build.sh ARCH OUT      ARCH: x86_64 | arm64
#
# Results in OUT: the kernel image (bzImage or Image), boardsim_i2c.ko, the
# kernel's own modules in modules/, initramfs.cpio.gz. The kernel is rebuilt
# only when the source package's version or a fragment changes, the module
# only when it, the chip models it is built with or the kernel does.
set -eu

arch=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
tarball=/usr/src/linux-source-6.1.tar.xz
jobs=${KERNEL_JOBS:-$(nproc)}

case $arch in
x86_64) karch=x86; cross=; image=arch/x86/boot/bzImage ;;
arm64) karch=arm64; cross=aarch64-linux-gnu-; image=arch/arm64/boot/Image ;;
*) echo "build.sh: unknown arch $arch" >&2; exit 2 ;;
esac

[ -f "$tarball" ] || { echo "build.sh: $tarball missing (linux-source-6.1)" >&2; exit 1; }
version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
mkdir -p "$out"
out=$(cd "$out" && pwd)
src_root=$(dirname "$out")/src

# One extracted source tree for all arches; builds go to their own O= trees.
(
    flock 9
    if [ "$(cat "$src_root/version" 2>/dev/null)" != "$version" ]; then
        rm -rf "$src_root"
        mkdir -p "$src_root"
        tar -xJf "$tarball" -C "$src_root"
        echo "$version" > "$src_root/version"
    fi
) 9>"$(dirname "$out")/.src.lock"
src=$src_root/linux-source-6.1

kmake() {
    make -s -C "$src" O="$out/obj" ARCH=$karch CROSS_COMPILE=$cross "$@"
}

key() {
    { echo "$version"; cat "$@"; } | sha256sum | cut -d' ' -f1
}

kernel_key=$(key "$here/common.config" "$here/$arch.config")
if [ "$(cat "$out/kernel.key" 2>/dev/null)" != "$kernel_key" ] || [ ! -f "$out/obj/$image" ]; then
    rm -f "$out/kernel.key"
    mkdir -p "$out/obj"
    kmake tinyconfig >/dev/null
    KCONFIG_CONFIG="$out/obj/.config" "$src/scripts/kconfig/merge_config.sh" -m -O "$out/obj" \
        "$out/obj/.config" "$here/common.config" "$here/$arch.config" >/dev/null
    kmake olddefconfig >/dev/null
    # Every option a fragment sets must have survived: a typo or a missing
    # dependency would otherwise only show as a board without the device.
    bad=$(grep -h '^CONFIG_' "$here/common.config" "$here/$arch.config" | while read -r want; do
        opt=${want%%=*}
        case $want in
        *=n) grep -q "^$opt=" "$out/obj/.config" && echo "$want" ;;
        *) grep -qx "$want" "$out/obj/.config" || echo "$want" ;;
        esac
    done)
    if [ -n "$bad" ]; then
        echo "build.sh: options not taken by the $arch kernel:" $bad >&2
        exit 1
    fi
    kmake -j"$jobs" all
    echo "$kernel_key" > "$out/kernel.key"
fi
cp "$out/obj/$image" "$out/kernel"
# The kernel's own drivers built as modules (the INA226's hwmon and IIO
# drivers and what they need), flat, for a board to load when a test asks.
rm -rf "$out/modules"
mkdir -p "$out/modules"
find "$out/obj" -name '*.ko' -exec cp {} "$out/modules/" \;

# The module is built with the chip models it shares with the FUSE board.
chips="$here/../chips/chip_types.h $here/../chips/ina226_core.h $here/../chips/ina226_core.c"
# shellcheck disable=SC2086 # $chips is a list of paths without spaces
module_key=$(key "$out/kernel.key" "$here"/module/* $chips)
if [ "$(cat "$out/module.key" 2>/dev/null)" != "$module_key" ] || [ ! -f "$out/boardsim_i2c.ko" ]; then
    rm -rf "$out/module"
    cp -r "$here/module" "$out/module"
    # shellcheck disable=SC2086
    cp $chips "$out/module/"
    kmake M="$out/module" modules
    cp "$out/module/boardsim_i2c.ko" "$out/boardsim_i2c.ko"
    echo "$module_key" > "$out/module.key"
fi

# The arm64 board runs the board's 32-bit userland, its first process
# included: Debian's static armhf busybox (armhf is among dpkg's
# architectures for the bundle's sysroot already).
if [ "$arch" = arm64 ] && [ ! -x "$out/busybox" ]; then
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
    apt-cache show busybox-static:armhf >/dev/null 2>&1 || apt-get update -q
    rm -rf "$out/debs"
    mkdir -p "$out/debs"
    (cd "$out/debs" && apt-get download -q -o APT::Sandbox::User=root busybox-static:armhf)
    dpkg-deb -x "$out"/debs/busybox-static_*.deb "$out/debs/root"
    cp "$out/debs/root/bin/busybox" "$out/busybox"
    rm -rf "$out/debs"
fi

sh "$here/initramfs.sh" "$arch" "$out"
