#!/bin/sh
# Builds the board bundles, one per board userland: armhf (32-bit ARM) and
# arm64. Each holds the static 32-bit ARM boardtag, which runs on both, and
# the pinbus, pinwatch and railmeter modules built for that architecture's
# Python, with their stubs, powerrail and the railcapture tool beside
# railmeter, the manual page, the service's init script and systemd unit, an
# install script and a manifest of SHA-256 checksums, in one tarball named
# after the kit's version:
#   $BUNDLE_DIR/boardkit-VERSION-armhf.tar.gz   (BUNDLE_DIR defaults to build-bundle)
#   $BUNDLE_DIR/boardkit-VERSION-arm64.tar.gz
# The sysroots the modules are built against are made by
# tools/install-bundle-deps.sh. The tarballs' paths are the last two lines
# of output.
set -eu

cd "$(dirname "$0")/.."
REPO=$(pwd)
OUT=${BUNDLE_DIR:-build-bundle}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WERROR=${WERROR:-true}
# Owner, order and time stamps do not depend on who built it or when.
EPOCH=$(git -C "$REPO" log -1 --format=%ct 2>/dev/null || echo 0)

# The C library the modules are linked against: the oldest of the board
# userlands served (Debian 11's glibc 2.31), so that they load on each; one
# linked against Debian 12's would need its 2.34 versions of the pthread
# functions. boardtag is static and is built apart, with the toolchain's own.
LIBC_SUITE=bullseye
MODULE_TARGETS="gpio/pinbus.abi3.so gpio/pinwatch.abi3.so railmeter/railmeter.abi3.so"

build_boardtag() {
    if [ ! -f "$OUT/build-boardtag/build.ninja" ]; then
        meson setup "$OUT/build-boardtag" --cross-file cross/arm-linux-gnueabihf.ini \
            -Dwerror="$WERROR" -Dbuildtype=minsize -Dstatic_boardtag=true \
            -Dpython_modules=disabled -Dsim=disabled
    fi
    ninja -C "$OUT/build-boardtag" boardtag/boardtag
}

build() {  # ARCH TRIPLET QEMU: the build of that architecture, in $OUT/build-ARCH
    sysroot="$OUT/sysroot-$1"
    sh tools/install-bundle-deps.sh "$1" "$sysroot"
    libc=$(sh tools/rootfs.sh "$LIBC_SUITE" "$1" "$OUT/libc" libc6-dev)
    # The sysroots' constants, for cross/board-python.ini.
    printf "[constants]\nsysroot = '%s'\nlibc = '%s'\ntriplet = '%s'\nqemu = '%s'\n" \
        "$sysroot" "$libc" "$2" "$3" > "$OUT/sysroot-$1.ini"
    if [ ! -f "$OUT/build-$1/build.ninja" ]; then
        meson setup "$OUT/build-$1" \
            --cross-file "cross/$2.ini" \
            --cross-file "$OUT/sysroot-$1.ini" \
            --cross-file cross/board-python.ini \
            -Dwerror="$WERROR" -Dbuildtype=minsize -Dpython_modules=enabled -Dsim=disabled
    fi
    # shellcheck disable=SC2086
    ninja -C "$OUT/build-$1" $MODULE_TARGETS
}

pack() {  # ARCH TRIPLET: the tarball of that architecture's modules
    modules="$OUT/build-$1"
    name=boardkit-$VERSION-$1
    stage="$OUT/stage/$name"
    rm -rf "$stage"
    mkdir -p "$stage/bin" "$stage/python3" "$stage/man/man1" "$stage/service"
    cp "$OUT/build-boardtag/boardtag/boardtag" "$stage/bin/"
    for target in $MODULE_TARGETS; do
        cp "$modules/$target" "$stage/python3/"
    done
    cp stubs/pinbus.pyi stubs/pinwatch.pyi stubs/railmeter.pyi "$stage/python3/"
    # powerrail and the capture tool: pure Python, beside railmeter; the tool
    # is also the command railcapture.
    cp railmeter/powerrail.py railmeter/railcapture.py stubs/powerrail.pyi \
        stubs/railcapture.pyi "$stage/python3/"
    cp railmeter/railcapture.py "$stage/bin/railcapture"
    arm-linux-gnueabihf-strip "$stage/bin/boardtag"
    "$2-strip" --strip-unneeded "$stage"/python3/*.so
    cp docs/boardtag.1 "$stage/man/man1/"
    cp tools/bundle-install.sh "$stage/install.sh"
    cp tools/service/boardtag.init tools/service/boardtag.service "$stage/service/"
    chmod 0755 "$stage/install.sh" "$stage/bin/boardtag" "$stage/bin/railcapture"
    chmod 0644 "$stage"/python3/* "$stage/man/man1/boardtag.1" "$stage"/service/*
    echo "$VERSION" > "$stage/VERSION"
    (cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
        xargs sha256sum > SHA256SUMS)
    tar -C "$OUT/stage" --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$EPOCH" -cf - "$name" | gzip -n > "$OUT/$name.tar.gz.part"
    mv "$OUT/$name.tar.gz.part" "$OUT/$name.tar.gz"
}

build_boardtag
build armhf arm-linux-gnueabihf qemu-arm-static
build arm64 aarch64-linux-gnu qemu-aarch64-static
VERSION=$(meson introspect --projectinfo "$OUT/build-boardtag" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])')
pack armhf arm-linux-gnueabihf
pack arm64 aarch64-linux-gnu
echo "$OUT/boardkit-$VERSION-armhf.tar.gz"
echo "$OUT/boardkit-$VERSION-arm64.tar.gz"
