#!/bin/sh
# Installs the board bundle on the board, and takes it away again. Run as
# root from the unpacked bundle (or give DESTDIR to install below another
# root). See usage below.
set -eu

usage() {
    cat <<'EOF'
usage: install.sh [--uninstall | --help]

Installs the boardkit bundle: boardtag into $BINDIR (/usr/local/bin), its
manual page into $MANDIR (/usr/local/share/man), and the pinbus, pinwatch
and railmeter modules with their type stubs into $PYTHONDIR (the platlib
directory of $PYTHON, python3). Every file is checked against SHA256SUMS
first, and $PYTHON must load the modules (built for armhf, for every
Python 3 from 3.9 on); otherwise nothing is installed.

The install writes a manifest of every file and directory it made to
$MANIFEST (/usr/local/share/boardkit/manifest).

  --uninstall  remove exactly what the manifest lists: the files, if they
               are still as installed, then the directories the install
               made, if empty, then the manifest
  --help       show this text; install nothing

Environment: BINDIR, MANDIR, PYTHON, PYTHONDIR, MANIFEST, and DESTDIR,
prefixed to every path written (the manifest lists them without it).
EOF
}

action=install
case $# in
    0) ;;
    1)
        case $1 in
            --help|-h) usage; exit 0 ;;
            --uninstall) action=uninstall ;;
            *) echo "install.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
        esac ;;
    *) echo "install.sh: one argument at most" >&2; usage >&2; exit 2 ;;
esac

cd "$(dirname "$0")"
DESTDIR=${DESTDIR:-}
BINDIR=${BINDIR:-/usr/local/bin}
MANDIR=${MANDIR:-/usr/local/share/man}
PYTHON=${PYTHON:-python3}
MANIFEST=${MANIFEST:-/usr/local/share/boardkit/manifest}

uninstall() {
    if [ ! -f "$DESTDIR$MANIFEST" ]; then
        echo "install.sh: no manifest at $DESTDIR$MANIFEST; nothing removed" >&2
        exit 1
    fi
    kept=0
    # Files first, then the directories, deepest first.
    while read -r kind digest path; do
        [ "$kind" = file ] || continue
        if [ ! -e "$DESTDIR$path" ]; then
            continue
        elif [ "$(sha256sum < "$DESTDIR$path" | cut -d' ' -f1)" = "$digest" ]; then
            rm -f "$DESTDIR$path"
        else
            echo "install.sh: $path has changed since it was installed; kept" >&2
            kept=1
        fi
    done < "$DESTDIR$MANIFEST"
    grep '^dir ' "$DESTDIR$MANIFEST" | cut -d' ' -f2- | sort -r |
        while read -r path; do
            rmdir "$DESTDIR$path" 2>/dev/null || true
        done
    rm -f "$DESTDIR$MANIFEST"
    rmdir "$DESTDIR$(dirname "$MANIFEST")" 2>/dev/null || true
    echo "removed what $MANIFEST listed"
    exit "$kept"
}

[ "$action" = uninstall ] && uninstall

if ! sha256sum -c --quiet SHA256SUMS; then
    echo "install.sh: the bundle is damaged (SHA256SUMS does not match); nothing installed" >&2
    exit 1
fi

suffix=$(for f in python3/*.so; do echo "${f#python3/pinbus}"; break; done)
# The suffix names no architecture: loading one tells.
if ! "$PYTHON" -c 'import sys, importlib.machinery as m; sys.exit(sys.argv[1] not in m.EXTENSION_SUFFIXES)' \
        "$suffix" 2>/dev/null ||
    ! "$PYTHON" -c 'import sys; sys.path.insert(0, "python3"); import railmeter' 2>/dev/null; then
    echo "install.sh: $PYTHON does not load modules ending in $suffix; set PYTHON to the board's python3 (3.9 or later)" >&2
    exit 1
fi
PYTHONDIR=${PYTHONDIR:-$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')}

# The manifest is written beside the install and moved into place at the
# end; directories made by an earlier install of the bundle stay listed.
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
echo "# boardkit $(cat VERSION): files and directories install.sh made" > "$listing"
if [ -f "$DESTDIR$MANIFEST" ]; then
    grep '^dir ' "$DESTDIR$MANIFEST" >> "$listing" || true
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
        install -d "$DESTDIR$d"
        grep -qxF "dir $d" "$listing" || echo "dir $d" >> "$listing"
    done
}

put() {  # mode source directory
    make_dir "$3"
    install -m "$1" "$2" "$DESTDIR$3/$(basename "$2")"
    echo "file $(sha256sum < "$2" | cut -d' ' -f1) $3/$(basename "$2")" >> "$listing"
}

put 0755 bin/boardtag "$BINDIR"
put 0644 man/man1/boardtag.1 "$MANDIR/man1"
for f in python3/*; do
    put 0644 "$f" "$PYTHONDIR"
done
make_dir "$(dirname "$MANIFEST")"
install -m 0644 "$listing" "$DESTDIR$MANIFEST"
echo "installed boardtag in $BINDIR, pinbus, pinwatch and railmeter in $PYTHONDIR; manifest $MANIFEST"
