#!/bin/sh
# Packs the board's initramfs: busybox, the init script and the I2C module.
#   sim/kernel/initramfs.sh ARCH OUT      (OUT holds boardsim_i2c.ko)
set -eu
arch=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
x86_64) busybox=/bin/busybox ;;
arm64) busybox=$out/busybox ;;
esac
tree=$out/initramfs
rm -rf "$tree"
mkdir -p "$tree/bin" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/host"
cp "$busybox" "$tree/bin/busybox"
ln -s busybox "$tree/bin/sh"
cp "$here/init.sh" "$tree/init"
chmod 755 "$tree/init"
cp "$out/boardsim_i2c.ko" "$tree/boardsim_i2c.ko"
(cd "$tree" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 > "$out/initramfs.cpio.gz.new"
mv "$out/initramfs.cpio.gz.new" "$out/initramfs.cpio.gz"
