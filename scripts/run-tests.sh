#!/bin/sh
# Runs the tests of one build tree the way CI does: with /usr/local/etc and
# /usr/local/lib hidden behind empty tmpfs mounts in a private mount
# namespace, so that a test leaning on an installed module or settings file
# fails here as it would on a fresh machine. Without root the tests run as
# they are.
#
#   sh scripts/run-tests.sh BUILD_DIR [CTEST ARGS...]
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
readonly HIDDEN_DIRS="/usr/local/etc /usr/local/lib"

if [ -z "${CSP11_LOCAL_HIDDEN:-}" ] && [ "$(id -u)" -eq 0 ] &&
    unshare --mount --propagation private true 2>/dev/null; then
    for hidden in $HIDDEN_DIRS; do mkdir -p "$hidden"; done
    exec env CSP11_LOCAL_HIDDEN=1 unshare --mount --propagation private -- \
        sh "$0" "$dir" "$@"
fi
if [ -n "${CSP11_LOCAL_HIDDEN:-}" ]; then
    for hidden in $HIDDEN_DIRS; do
        mount -t tmpfs -o mode=0755,size=1m tmpfs "$hidden"
    done
fi
cd "$dir"
exec ctest --output-on-failure -j "$(nproc)" "$@"
