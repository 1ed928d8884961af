#!/bin/sh
# Installs the board bundle on the board, and takes it away again. Run as
# root from the unpacked bundle (or give DESTDIR to install below another
# root). See usage below.
#
# Boards run BusyBox as often as Debian's coreutils, so this is POSIX sh and
# calls each tool only with what BusyBox's applet and the GNU tool share:
# sha256sum without options, cp, chmod, mv, mkdir, rmdir, rm -f, grep -q/-x/-F,
# mkdir -p, ln -s, readlink, sed, sort -r, cut -d/-f, tail -n, mktemp, dirname,
# basename.
set -eu

usage() {
    cat <<'EOF'
usage: install.sh [--service | --uninstall | --help]

Installs the boardkit bundle: boardtag and the railcapture tool into
$BINDIR, boardtag's manual page into $MANDIR, and the pinbus, pinwatch,
railmeter and powerrail modules (with railcapture's own) and their type
stubs into $PYTHONDIR, the site-packages directory of the board's Python,
where railcapture finds them. Every file is checked against SHA256SUMS
first, and the Python must load the bundle's modules; otherwise nothing is
installed.

The install writes a manifest of every file and directory it made to
$MANIFEST.

  --service    also install what starts boardtag eth when the board comes
               up: a systemd unit, /etc/systemd/system/boardtag.service
               (enabled for multi-user.target), on an image with systemd;
               else an init script, /etc/init.d/S50boardtag, for BusyBox
               and Buildroot-like images. The service is started again
               when it dies, and stays ended when a station sends "exit"
  --uninstall  stop the service if one was installed, then remove exactly
               what the manifest lists: the files, if they are still as
               installed (with the interpreter's caches of its Python
               modules), then the directories the install made, if empty,
               then the manifest
  --help       show this text; install nothing

Environment (defaults in brackets):
  DESTDIR    a root directory to install below, as when building a board's
             root filesystem; prefixed to every path written, while the
             manifest lists the paths as the board will see them []
  BINDIR     [/usr/local/bin]
  MANDIR     [/usr/local/share/man]
  PYTHON     the interpreter to install the modules for [the first of
             python3, python3.13 ... python3.9 on PATH that loads them]
  PYTHONDIR  [the site-packages directory of PYTHON outside the
             distribution's packages, e.g. /usr/local/lib/python3.11/dist-packages]
  MANIFEST   [/usr/local/share/boardkit/manifest]
  SERVICE    with --service: systemd or init-script [systemd when
             DESTDIR has /lib/systemd/systemd or /usr/lib/systemd/systemd]

Examples:
  ./install.sh --service
      on the board, with the service started at boot
  DESTDIR=/srv/rootfs PYTHON=/srv/rootfs-python3 ./install.sh --service
      into a root filesystem being built in /srv/rootfs, where
      /srv/rootfs-python3 is a script that runs its python3 on the build
      machine (under qemu-user, say)
EOF
}

say() { echo "install.sh: $*"; }
fail() { echo "install.sh: $*" >&2; exit 1; }

action=install
case $# in
    0) ;;
    1)
        case $1 in
            --help|-h) usage; exit 0 ;;
            --uninstall) action=uninstall ;;
            --service) action=service ;;
            *) echo "install.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
        esac ;;
    *) echo "install.sh: one argument at most" >&2; usage >&2; exit 2 ;;
esac

case ${SERVICE:-} in
    ''|systemd|init-script) ;;
    *) fail "SERVICE is systemd or init-script, not '$SERVICE'; nothing installed" ;;
esac

cd "$(dirname "$0")"
BUNDLE=$(pwd)
DESTDIR=${DESTDIR:-}
BINDIR=${BINDIR:-/usr/local/bin}
MANDIR=${MANDIR:-/usr/local/share/man}
MANIFEST=${MANIFEST:-/usr/local/share/boardkit/manifest}
INIT_SCRIPT=/etc/init.d/S50boardtag
UNIT=/etc/systemd/system/boardtag.service
UNIT_LINK=/etc/systemd/system/multi-user.target.wants/boardtag.service

# systemd acts on the board itself only: on a DESTDIR it is not running.
live_systemd() {
    [ -z "$DESTDIR" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1
}

# The checksum tool is checked on its own first, so that a missing one, or
# one that cannot hash, is never taken for a damaged bundle.
EMPTY_SHA256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
check_sha256sum() {
    command -v sha256sum >/dev/null 2>&1 ||
        fail "no sha256sum on PATH ($PATH) to check files with; nothing $1"
    out=$(sha256sum < /dev/null 2>&1) ||
        fail "sha256sum does not work here (it said: $out); nothing $1"
    [ "${out%% *}" = "$EMPTY_SHA256" ] ||
        fail "sha256sum does not print SHA-256 digests here (it said: $out); nothing $1"
}

digest() {
    d=$(sha256sum < "$1") || fail "sha256sum failed on $1"
    echo "${d%% *}"
}

# A pure-Python module that goes takes the interpreter's caches of it along
# (written when railcapture or a script first imported it), and their
# directory once it is empty.
forget_bytecode() {  # path of the module
    cache="$(dirname "$1")/__pycache__"
    module=$(basename "$1")
    rm -f "$cache/${module%.py}".*.pyc
    rmdir "$cache" 2>/dev/null || true
}

uninstall() {
    [ -f "$DESTDIR$MANIFEST" ] || fail "no manifest at $DESTDIR$MANIFEST; nothing removed"
    check_sha256sum removed
    listing=$(mktemp)
    trap 'rm -f "$listing"' EXIT
    cp "$DESTDIR$MANIFEST" "$listing"
    # A running service is stopped before its files go.
    if [ -z "$DESTDIR" ] && grep -qxF "link $UNIT $UNIT_LINK" "$listing" && live_systemd; then
        systemctl stop boardtag.service || true
    elif [ -z "$DESTDIR" ] && grep -q " $INIT_SCRIPT\$" "$listing" && [ -x "$INIT_SCRIPT" ]; then
        "$INIT_SCRIPT" stop || true
    fi
    kept=0
    while read -r kind sum path; do
        if [ "$kind" = link ]; then
            # sum is the link's target here.
            if [ -L "$DESTDIR$path" ] && [ "$(readlink "$DESTDIR$path")" = "$sum" ]; then
                rm -f "$DESTDIR$path"
            fi
            continue
        fi
        [ "$kind" = file ] || continue
        if [ ! -e "$DESTDIR$path" ]; then
            continue
        elif [ "$(digest "$DESTDIR$path")" = "$sum" ]; then
            rm -f "$DESTDIR$path"
            case $path in *.py) forget_bytecode "$DESTDIR$path" ;; esac
        else
            echo "install.sh: $DESTDIR$path has changed since it was installed; kept" >&2
            kept=1
        fi
    done < "$listing"
    # The manifest goes before the directories, so that its own directory,
    # and those above it that the install made, can go too; deepest first.
    rm -f "$DESTDIR$MANIFEST"
    grep '^dir ' "$listing" | cut -d' ' -f2- | sort -r |
        while read -r path; do
            rmdir "$DESTDIR$path" 2>/dev/null || true
        done
    ! live_systemd || systemctl daemon-reload || true
    say "removed what $DESTDIR$MANIFEST listed"
    exit "$kept"
}

[ "$action" = uninstall ] && uninstall

check_sha256sum installed
[ -f SHA256SUMS ] || fail "the bundle in $BUNDLE has no SHA256SUMS; nothing installed"
bad=
while read -r sum name; do
    if [ ! -f "$name" ]; then
        bad="$bad $name (missing)"
    elif [ "$(digest "$name")" != "$sum" ]; then
        bad="$bad $name"
    fi
done < SHA256SUMS
[ -z "$bad" ] ||
    fail "the bundle in $BUNDLE is damaged: SHA256SUMS does not match$bad; nothing installed"

# The interpreter: one that imports the bundle's modules from the bundle
# itself, which shows its version, ABI and architecture all fit.
loads() {
    "$1" -c 'import sys; sys.path.insert(0, sys.argv[1]); import pinbus, pinwatch, railmeter' \
        "$BUNDLE/python3" 2>&1
}
if [ -n "${PYTHON:-}" ]; then
    why=$(loads "$PYTHON") ||
        fail "$PYTHON cannot load the bundle's modules ($(echo "$why" | tail -n 1)); nothing installed"
else
    tried=
    for candidate in python3 python3.13 python3.12 python3.11 python3.10 python3.9; do
        command -v "$candidate" >/dev/null 2>&1 || continue
        if loads "$candidate" >/dev/null; then
            PYTHON=$candidate
            break
        fi
        tried="$tried $(command -v "$candidate")"
    done
    [ -n "${PYTHON:-}" ] || fail "no Python on PATH loads the bundle's modules (tried:${tried:- none}); \
set PYTHON to the board's python3; nothing installed"
fi
# The interpreter's own architecture: a 32-bit userland on a 64-bit kernel
# has machine() aarch64.
about=$("$PYTHON" -c 'import platform, struct, sys, sysconfig
arch = sysconfig.get_config_var("MULTIARCH") or "%s, %d-bit" % (platform.machine(), 8 * struct.calcsize("P"))
print("%s (Python %d.%d, %s)" % ((sys.executable,) + sys.version_info[:2] + (arch,)))')
# Debian's interpreters name /usr/local/lib/pythonX.Y/dist-packages first
# among their site directories (the distribution's own packages go to
# /usr/lib/python3/dist-packages); the platlib path is that one from 3.10 on
# but a directory off sys.path in 3.9, so it counts only when it is listed.
PYTHONDIR=${PYTHONDIR:-$("$PYTHON" -c 'import site, sysconfig
dirs = site.getsitepackages()
platlib = sysconfig.get_path("platlib")
print(platlib if platlib in dirs else dirs[0])')}
# The Python of a root filesystem being built, run from DESTDIR, names its
# directory there: the board sees it without DESTDIR.
case $PYTHONDIR in
    "$DESTDIR"/*) [ -z "$DESTDIR" ] || PYTHONDIR=${PYTHONDIR#"$DESTDIR"} ;;
esac
say "installing for $about"
# DESTDIR itself is the builder's, not the board's: made, never listed.
[ -z "$DESTDIR" ] || mkdir -p "$DESTDIR" || fail "cannot make DESTDIR $DESTDIR"

# The manifest is written beside the install and moved into place at the
# end; directories made by an earlier install of the bundle stay listed.
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
echo "# boardkit $(cat VERSION): files and directories install.sh made" > "$listing"
if [ -f "$DESTDIR$MANIFEST" ]; then
    grep '^dir ' "$DESTDIR$MANIFEST" >> "$listing" || true
    # A service an earlier install put there stays, and stays listed.
    if [ "$action" != service ]; then
        grep -e " $INIT_SCRIPT\$" -e " $UNIT\$" -e " $UNIT_LINK\$" "$DESTDIR$MANIFEST" \
            >> "$listing" || true
    fi
fi

make_dir() {
    # Each directory that does not exist yet, from the top down.
    missing=
    d=$1
    while [ "$d" != / ] && [ ! -d "$DESTDIR$d" ]; do
        missing="$d $missing"
        d=$(dirname "$d")
    done
    for d in $missing; do
        mkdir "$DESTDIR$d" || fail "cannot make $DESTDIR$d"
        chmod 0755 "$DESTDIR$d"
        grep -qxF "dir $d" "$listing" || echo "dir $d" >> "$listing"
    done
}

put() {  # mode source directory [name]
    make_dir "$3"
    path="$3/${4:-$(basename "$2")}"
    target="$DESTDIR$path"
    # A copy beside the target, renamed over it: a running boardtag or a
    # loaded module keeps its old file.
    cp "$2" "$target.new" && chmod "$1" "$target.new" && mv -f "$target.new" "$target" ||
        { rm -f "$target.new"; fail "cannot write $target"; }
    # digest fails in its subshell: the script ends here too.
    file_sum=$(digest "$target") || exit 1
    echo "file $file_sum $path" >> "$listing"
}

# The service's files name boardtag where it is installed.
put_service() {  # mode source path
    filled=$(mktemp)
    sed "s|@BINDIR@|$BINDIR|g" "$2" > "$filled" && chmod 0644 "$filled" ||
        { rm -f "$filled"; fail "cannot fill in $2"; }
    put "$1" "$filled" "$(dirname "$3")" "$(basename "$3")"
    rm -f "$filled"
}

install_service() {
    if [ -z "${SERVICE:-}" ]; then
        SERVICE=init-script
        for init in /lib/systemd/systemd /usr/lib/systemd/systemd; do
            if [ -x "$DESTDIR$init" ]; then SERVICE=systemd; fi
        done
    fi
    case $SERVICE in
        systemd)
            put_service 0644 service/boardtag.service "$UNIT"
            # What systemctl enable does, done so that it works on a DESTDIR.
            make_dir "$(dirname "$UNIT_LINK")"
            rm -f "$DESTDIR$UNIT_LINK"
            ln -s "$UNIT" "$DESTDIR$UNIT_LINK" || fail "cannot link $DESTDIR$UNIT_LINK"
            echo "link $UNIT $UNIT_LINK" >> "$listing"
            ! live_systemd || systemctl daemon-reload || true
            service_note="the systemd unit $DESTDIR$UNIT, enabled: it starts at boot"
            [ -n "$DESTDIR" ] || service_note="$service_note (systemctl start boardtag starts it now)" ;;
        init-script)
            put_service 0755 service/boardtag.init "$INIT_SCRIPT"
            service_note="the init script $DESTDIR$INIT_SCRIPT: it starts at boot"
            [ -n "$DESTDIR" ] || service_note="$service_note ($INIT_SCRIPT start starts it now)" ;;
    esac
}

put 0755 bin/boardtag "$BINDIR"
put 0755 bin/railcapture "$BINDIR"
put 0644 man/man1/boardtag.1 "$MANDIR/man1"
for f in python3/*; do
    put 0644 "$f" "$PYTHONDIR"
done
service_note=
[ "$action" != service ] || install_service
make_dir "$(dirname "$MANIFEST")"
put_manifest="$DESTDIR$MANIFEST"
cp "$listing" "$put_manifest.new" && chmod 0644 "$put_manifest.new" &&
    mv -f "$put_manifest.new" "$put_manifest" || fail "cannot write $put_manifest"
say "installed boardtag and railcapture in $DESTDIR$BINDIR, pinbus, pinwatch, railmeter and \
powerrail in $DESTDIR$PYTHONDIR; manifest $DESTDIR$MANIFEST"
[ -z "$service_note" ] || say "installed $service_note"
