#!/bin/sh
# Makes a minimal root filesystem of a Debian suite for one architecture, for
# trying the board bundle on the userlands boards run: the suite's python3
# (python3-minimal and its standard library), and coreutils, dash, grep and
# sed as a Debian image's tools. Unpacked from the packages (no maintainer
# scripts run), /usr merged, /bin left to the board's BusyBox.
#   tools/rootfs.sh SUITE ARCH OUT [PACKAGE...]
#       (bullseye, bookworm, trixie; armhf, arm64, amd64)
# makes OUT/SUITE-ARCH: of the packages named, when they are (and what they
# depend on), else of the above. The suite's package lists live in OUT/apt/SUITE-ARCH,
# an apt configuration and state of their own (the machine's sources and
# state are not touched), refreshed once a day. The root filesystem is kept
# while the versions of its packages stay the same: OUT/SUITE-ARCH/.packages
# lists them. Its directory is the one line of standard output; apt's own
# messages go to standard error.
set -eu

SUITE=${1:?usage: rootfs.sh SUITE ARCH OUT [PACKAGE...]}
ARCH=${2:?usage: rootfs.sh SUITE ARCH OUT [PACKAGE...]}
OUT=${3:?usage: rootfs.sh SUITE ARCH OUT [PACKAGE...]}
shift 3
case $SUITE in
    bullseye) PY=3.9 ;;
    bookworm) PY=3.11 ;;
    trixie) PY=3.13 ;;
    *) echo "rootfs: no suite $SUITE (bullseye, bookworm, trixie)" >&2; exit 2 ;;
esac
case $ARCH in
    armhf|arm64|amd64) ;;
    *) echo "rootfs: no architecture $ARCH (armhf, arm64, amd64)" >&2; exit 2 ;;
esac
PACKAGES=${*:-python3-minimal libpython$PY-stdlib coreutils dash grep sed}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
ROOT=$OUT/$SUITE-$ARCH
APTDIR=$OUT/apt/$SUITE-$ARCH

# The machine's Debian mirror, from its own sources.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v security | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(\[[^]]*\]  *\)\{0,1\}\([^ ]*\) .*/\2/p' \
    /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1)
[ -n "$mirror" ] || { echo "rootfs: no Debian mirror in the machine's apt sources" >&2; exit 1; }

mkdir -p "$APTDIR/lists/partial" "$APTDIR/archives/partial" "$APTDIR/none"
echo "deb [arch=$ARCH] $mirror $SUITE main" > "$APTDIR/sources.list"
: >> "$APTDIR/status"
apt_opts() {
    printf '%s\n' -o "Dir::Etc::sourcelist=$APTDIR/sources.list" -o "Dir::Etc::sourceparts=$APTDIR/none" \
        -o "Dir::State=$APTDIR" -o "Dir::State::Lists=$APTDIR/lists" \
        -o "Dir::State::status=$APTDIR/status" -o "Dir::Cache=$APTDIR" \
        -o "Dir::Cache::archives=$APTDIR/archives" -o "Dir::Etc::preferencesparts=$APTDIR/none" \
        -o Dir::Etc::preferences=/dev/null -o "APT::Architecture=$ARCH" \
        -o "APT::Architectures=$ARCH" -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
        -o Acquire::Languages=none -o Acquire::GzipIndexes=true \
        -o Acquire::CompressionTypes::Order::=gz
}
# shellcheck disable=SC2046
set -- $(apt_opts)
if [ -z "$(find "$APTDIR/lists" -name '*Packages*' -mtime -1 2>/dev/null)" ]; then
    apt-get "$@" -q update >&2
fi

# The packages' closure by Depends and Pre-Depends (an alternative's first
# choice), and the file of each version.
# What only maintainer scripts and packaging need (perl, dpkg, debconf and
# what pulls them) is left out: nothing of it runs here.
closure=$(apt-cache "$@" depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $PACKAGES | grep '^[a-z0-9]' | sort -u |
    grep -v -x -e 'perl' -e 'perl-base' -e 'perl-modules-.*' -e 'libperl.*' -e 'mailcap' \
        -e 'mime-support' -e 'dpkg' -e 'tar' -e 'install-info' -e 'debconf' -e 'cdebconf' \
        -e 'debianutils' -e 'libgdbm-compat4')
# shellcheck disable=SC2086
uris=$(apt-get "$@" --print-uris download $closure | LC_ALL=C sort)
key=$(echo "$uris" | sed "s/^'[^']*' //")
if [ -f "$ROOT/.packages" ] && [ "$(cat "$ROOT/.packages")" = "$key" ]; then
    echo "$ROOT"
    exit 0
fi

echo "rootfs: unpacking $SUITE ($ARCH, python$PY) into $ROOT" >&2
debs=$APTDIR/debs
rm -rf "$ROOT" "$debs"
mkdir -p "$debs" "$ROOT/usr/bin" "$ROOT/usr/sbin" "$ROOT/usr/lib" "$ROOT/usr/local"
ln -s usr/lib "$ROOT/lib"
[ "$ARCH" != amd64 ] || { mkdir -p "$ROOT/usr/lib64"; ln -s usr/lib64 "$ROOT/lib64"; }
# shellcheck disable=SC2086
(cd "$debs" && apt-get "$@" -q download $closure) >&2
for deb in "$debs"/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$ROOT"
done
# /bin and /sbin of the older suites go to /usr: the board's init puts its
# BusyBox in /bin.
for dir in bin sbin; do
    if [ -d "$ROOT/$dir" ]; then
        cp -a "$ROOT/$dir/." "$ROOT/usr/$dir/"
        rm -rf "${ROOT:?}/$dir"
    fi
done
# Absolute links made relative, so that they hold inside the root from
# outside it too (a linker's --sysroot, a loader run from the host).
find "$ROOT" -type l | while read -r link; do
    target=$(readlink "$link")
    case $target in
        /*) ln -sfn -r "$ROOT$target" "$link" ;;
    esac
done
rm -rf "$debs"
echo "$key" > "$ROOT/.packages"
echo "$ROOT"
