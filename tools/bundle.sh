#!/bin/sh
# Builds the board bundle: the static 32-bit ARM boardtag and the pinbus,
# pinwatch and railmeter modules built for the board's armhf python3.11
# (with powerrail and the railcapture tool beside railmeter),
# with an install script and a manifest of SHA-256 checksums, in one tarball
# named after the kit's version:
#   $BUNDLE_DIR/boardkit-VERSION-armhf.tar.gz   (BUNDLE_DIR defaults to build-bundle)
# The armhf sysroot the modules are built against is made by
# tools/install-bundle-deps.sh. The path of the tarball is the last line of
# output.
set -eu

cd "$(dirname "$0")/.."
REPO=$(pwd)
OUT=${BUNDLE_DIR:-build-bundle}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
SYSROOT="$OUT/sysroot-armhf"
BUILD="$OUT/build"
WERROR=${WERROR:-true}

sh tools/install-bundle-deps.sh "$SYSROOT"

# The sysroot's absolute path, for cross/armhf-python.ini.
printf "[constants]\nsysroot = '%s'\n" "$SYSROOT" > "$OUT/sysroot-armhf.ini"

if [ ! -f "$BUILD/build.ninja" ]; then
    meson setup "$BUILD" \
        --cross-file cross/arm-linux-gnueabihf.ini \
        --cross-file "$OUT/sysroot-armhf.ini" \
        --cross-file cross/armhf-python.ini \
        -Dwerror="$WERROR" -Dbuildtype=minsize -Dstatic_boardtag=true \
        -Dpython_modules=enabled -Dsim=disabled
fi
ninja -C "$BUILD"

VERSION=$(meson introspect --projectinfo "$BUILD" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])')
NAME=boardkit-$VERSION-armhf
STAGE="$OUT/stage/$NAME"
rm -rf "$OUT/stage"
mkdir -p "$STAGE/bin" "$STAGE/python3" "$STAGE/man/man1"
cp "$BUILD/boardtag/boardtag" "$STAGE/bin/"
cp "$BUILD"/gpio/pinbus.*.so "$BUILD"/gpio/pinwatch.*.so "$BUILD"/railmeter/railmeter.*.so \
    stubs/pinbus.pyi stubs/pinwatch.pyi stubs/railmeter.pyi "$STAGE/python3/"
# powerrail and the capture tool: pure Python, beside railmeter; the tool is
# also the command railcapture.
cp railmeter/powerrail.py railmeter/railcapture.py stubs/powerrail.pyi stubs/railcapture.pyi \
    "$STAGE/python3/"
cp railmeter/railcapture.py "$STAGE/bin/railcapture"
arm-linux-gnueabihf-strip "$STAGE/bin/boardtag"
arm-linux-gnueabihf-strip --strip-unneeded "$STAGE"/python3/*.so
cp docs/boardtag.1 "$STAGE/man/man1/"
cp tools/bundle-install.sh "$STAGE/install.sh"
chmod 0755 "$STAGE/install.sh" "$STAGE/bin/boardtag" "$STAGE/bin/railcapture"
chmod 0644 "$STAGE"/python3/* "$STAGE/man/man1/boardtag.1"
echo "$VERSION" > "$STAGE/VERSION"
(cd "$STAGE" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
    xargs sha256sum > SHA256SUMS)

# Owner, order and time stamps do not depend on who built it or when.
EPOCH=$(git -C "$REPO" log -1 --format=%ct 2>/dev/null || echo 0)
tar -C "$OUT/stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$EPOCH" -cf - "$NAME" | gzip -n > "$OUT/$NAME.tar.gz.part"
mv "$OUT/$NAME.tar.gz.part" "$OUT/$NAME.tar.gz"
echo "$OUT/$NAME.tar.gz"
