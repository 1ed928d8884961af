#!/bin/sh
# Installs the board bundle on the board (run as root from the unpacked
# bundle, or give DESTDIR to install below another root):
#   ./install.sh
# Every file is checked against SHA256SUMS first; nothing is installed when
# one does not match. Then boardtag goes to $BINDIR (/usr/local/bin), its
# manual page to $MANDIR (/usr/local/share/man), and the pinbus, pinwatch
# and railmeter modules with their type stubs to $PYTHONDIR (the platlib
# directory of $PYTHON, python3), after a check that $PYTHON loads modules
# built for the board's Python (python3.11, armhf).
set -eu

cd "$(dirname "$0")"
DESTDIR=${DESTDIR:-}
BINDIR=${BINDIR:-/usr/local/bin}
MANDIR=${MANDIR:-/usr/local/share/man}
PYTHON=${PYTHON:-python3}

if ! sha256sum -c --quiet SHA256SUMS; then
    echo "install.sh: the bundle is damaged (SHA256SUMS does not match); nothing installed" >&2
    exit 1
fi

suffix=$(for f in python3/*.so; do echo "${f#python3/pinbus}"; break; done)
if ! "$PYTHON" -c 'import sys, importlib.machinery as m; sys.exit(sys.argv[1] not in m.EXTENSION_SUFFIXES)' \
        "$suffix" 2>/dev/null; then
    echo "install.sh: $PYTHON does not load modules ending in $suffix; set PYTHON to the board's python3.11" >&2
    exit 1
fi
PYTHONDIR=${PYTHONDIR:-$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')}

install -d "$DESTDIR$BINDIR" "$DESTDIR$MANDIR/man1" "$DESTDIR$PYTHONDIR"
install -m 0755 bin/boardtag "$DESTDIR$BINDIR/boardtag"
install -m 0644 man/man1/boardtag.1 "$DESTDIR$MANDIR/man1/boardtag.1"
install -m 0644 python3/* "$DESTDIR$PYTHONDIR/"
echo "installed boardtag in $BINDIR, pinbus, pinwatch and railmeter in $PYTHONDIR"
