#!/bin/sh
# Makes the sysroot of one board architecture (armhf or arm64) that the board
# bundle's modules are built against and tested in: Debian's python3.11 of
# that architecture (interpreter, standard library and libpython3.11-dev's
# headers) with the C and C++ run-time libraries, unpacked from Debian's
# packages into one directory, and SYSROOT/python3-qemu, its interpreter as
# one host command under qemu-user.
#
# Nothing is installed into the host for it: libpython3.11-dev is Multi-Arch:
# same, so installing it would pull the host's own python3.11 and libc6 to
# the foreign packages' versions. The packages are only downloaded (which
# needs the architecture among dpkg's and its package lists).
#
# Idempotent: a sysroot unpacked from the same package list is kept as it is.
set -eu

ARCH=${1:?usage: install-bundle-deps.sh armhf|arm64 SYSROOT-DIR}
SYSROOT=${2:?usage: install-bundle-deps.sh armhf|arm64 SYSROOT-DIR}
case $ARCH in
    armhf) QEMU=qemu-arm-static ;;
    arm64) QEMU=qemu-aarch64-static ;;
    *) echo "install-bundle-deps: no board architecture $ARCH (armhf, arm64)" >&2; exit 2 ;;
esac
PACKAGES="libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libffi8 libbz2-1.0 liblzma5
libcrypt1 libuuid1 python3.11-minimal libpython3.11-minimal libpython3.11-stdlib
libpython3.11-dev"
# Architecture-independent: meson's introspection of the interpreter uses it.
PACKAGES_ALL="python3-distutils"
STAMP="$SYSROOT/.packages"

# By absolute paths, so that it runs under any PATH.
python_qemu() {
    printf '#!/bin/sh\nexec %s -L "%s" "%s/usr/bin/python3.11" "$@"\n' \
        "$(command -v "$QEMU")" "$SYSROOT" "$SYSROOT" > "$SYSROOT/python3-qemu"
    chmod +x "$SYSROOT/python3-qemu"
}

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PACKAGES $PACKAGES_ALL" ]; then
    python_qemu
    exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
    echo "install-bundle-deps: adding the $ARCH architecture"
    dpkg --add-architecture "$ARCH"
fi
if ! apt-cache show "libc6:$ARCH" >/dev/null 2>&1; then
    apt-get -o DPkg::Lock::Timeout=600 update -q
fi

echo "install-bundle-deps: unpacking the $ARCH sysroot into $SYSROOT"
debs="$SYSROOT.debs"
rm -rf "$SYSROOT" "$debs"
mkdir -p "$SYSROOT" "$debs"
download() {
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root \
        $(printf "%s:$ARCH\n" $PACKAGES) $PACKAGES_ALL)
}
# Package lists older than the archive name files that are gone: refresh once.
download || { apt-get -o DPkg::Lock::Timeout=600 update -q && download; }
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$SYSROOT"
done
ln -sf python3.11 "$SYSROOT/usr/bin/python3"
rm -rf "$debs"
python_qemu
printf '%s\n' "$PACKAGES $PACKAGES_ALL" > "$STAMP"
