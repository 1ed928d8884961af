#!/bin/sh
# Builds every board kernel side by side (see build.sh):
#   sim/kernel/build-all.sh OUT      -> OUT/x86_64, OUT/arm64
# Each build's output goes to OUT/<arch>.log; a failed build shows its tail.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build-all.sh OUT}
mkdir -p "$out"
pids=
for arch in x86_64 arm64; do
    sh "$here/build.sh" "$arch" "$out/$arch" > "$out/$arch.log" 2>&1 &
    pids="$pids $arch:$!"
done
status=0
for entry in $pids; do
    arch=${entry%%:*}
    if wait "${entry#*:}"; then
        echo "kernels: $arch ready in $out/$arch"
    else
        echo "kernels: $arch failed:" >&2
        tail -20 "$out/$arch.log" >&2
        status=1
    fi
done
exit $status
