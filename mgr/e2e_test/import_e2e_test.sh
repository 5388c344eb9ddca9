#!/bin/sh
# The import engines against the built module and a freshly formatted
# virtual card; pkcs11-tool then lists what the PKCS#12 import made.
#
#   import_e2e_test.sh SOURCE_DIR P11_E2E_TEST IMPORT_E2E_TEST VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module). Exit 77: cannot run here.
set -u
src=$1 p11e2e=$2 impe2e=$3 vpcd=$4 module=$5
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
if ! nm -D --defined-only "$module" | grep -qw E_GetAuxFunctionList; then
    echo "skipped: the module does not export its vendor extension list yet" >&2
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$p11e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

run env MGR_E2E_FOLDER="$work" "$impe2e"
rc=$?
[ $rc -eq 0 ] || exit $rc

tool="env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} pkcs11-tool --module $module"
out=$(run sh -c "$tool --login --pin 123456 -O")
rc=$?
echo "$out"
[ $rc -eq 0 ] || exit $rc
for kind in "Private Key Object" "Certificate Object" "Public Key Object"; do
    [ "$(echo "$out" | grep -c "$kind")" -eq 1 ] || { echo "expected one $kind" >&2; exit 1; }
done
[ "$(echo "$out" | grep -c "label: *Alice's Example CA ID")" -eq 3 ] || { echo "label missing" >&2; exit 1; }
ids=$(echo "$out" | sed -n 's/^ *ID: *//p' | sort -u)
[ "$(echo "$ids" | wc -l)" -eq 1 ] && [ -n "$ids" ] || { echo "objects do not share one ID" >&2; exit 1; }

run sh -c "$tool --login --pin 123456 --read-object --type cert --id $ids -o '$work/token.der'" >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc
cmp -s "$work/alice.der" "$work/token.der" || { echo "certificate value differs from the fixture" >&2; exit 1; }
