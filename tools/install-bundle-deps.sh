#!/bin/sh
# Makes the armhf sysroot that the board bundle's modules are built against
# and tested in: Debian's armhf python3.11 (interpreter, standard library and
# libpython3.11-dev's headers) with the C and C++ run-time libraries, unpacked
# from Debian's packages into one directory.
#
# Nothing is installed into the host for it: libpython3.11-dev:armhf is
# Multi-Arch: same, so installing it would pull the host's own python3.11 and
# libc6 to the armhf packages' versions. The packages are only downloaded
# (which needs armhf among dpkg's architectures and its package lists).
#
# Idempotent: a sysroot unpacked from the same package list is kept as it is.
set -eu

SYSROOT=${1:?usage: install-bundle-deps.sh SYSROOT-DIR}
PACKAGES="libc6 libgcc-s1 libstdc++6 zlib1g libexpat1 libffi8 libbz2-1.0 liblzma5
libcrypt1 libuuid1 python3.11-minimal libpython3.11-minimal libpython3.11-stdlib
libpython3.11-dev"
# Architecture-independent: meson's introspection of the interpreter uses it.
PACKAGES_ALL="python3-distutils"
STAMP="$SYSROOT/.packages"

# The sysroot's interpreter as one host command (meson takes a single
# program as a cross build's python), by absolute paths so that it runs
# under any PATH.
python_qemu() {
    printf '#!/bin/sh\nexec %s -L "%s" "%s/usr/bin/python3.11" "$@"\n' \
        "$(command -v qemu-arm-static)" "$SYSROOT" "$SYSROOT" > "$SYSROOT/python3-qemu"
    chmod +x "$SYSROOT/python3-qemu"
}

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PACKAGES $PACKAGES_ALL" ]; then
    python_qemu
    exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "install-bundle-deps: adding the armhf architecture"
    dpkg --add-architecture armhf
fi
if ! apt-cache show libc6:armhf >/dev/null 2>&1; then
    apt-get update -q
fi

echo "install-bundle-deps: unpacking the armhf sysroot into $SYSROOT"
debs="$SYSROOT.debs"
rm -rf "$SYSROOT" "$debs"
mkdir -p "$SYSROOT" "$debs"
download() {
    # shellcheck disable=SC2086
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root \
        $(printf '%s:armhf\n' $PACKAGES) $PACKAGES_ALL)
}
# Package lists older than the archive name files that are gone: refresh once.
download || { apt-get update -q && download; }
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$SYSROOT"
done
ln -sf python3.11 "$SYSROOT/usr/bin/python3"
rm -rf "$debs"
python_qemu
printf '%s\n' "$PACKAGES $PACKAGES_ALL" > "$STAMP"
