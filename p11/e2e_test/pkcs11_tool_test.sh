#!/bin/sh
# pkcs11-tool against the module and a formatted virtual card: the card is
# formatted once through the module's vendor list (its state saved), then
# listed; a new label given through the vendor list shows in the token
# information.
#
#   pkcs11_tool_test.sh SOURCE_DIR AUX_E2E_TEST_BINARY VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module).
set -u
src=$1 e2e=$2 vpcd=$3 module=$4
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
state=$(mktemp -d)/card.state
trap 'rm -rf "$(dirname "$state")"' EXIT
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$e2e" --gtest_filter='VendorListOnCard.FormatsTheDemoToken' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

tool="env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} pkcs11-tool"
out=$(run sh -c "$tool --module '$module' -L && $tool --module '$module' -T \
    && $tool --module '$module' -M")
rc=$?
echo "$out"
[ $rc -eq 0 ] || exit $rc
for want in "VL SLOT 1" "token label        : E2E token" "token model        : KavelWrenauto" \
    "serial num         : VC" "RSA-PKCS-KEY-PAIR-GEN"; do
    echo "$out" | grep -qF "$want" || { echo "missing: $want" >&2; exit 1; }
done

# The user PIN given to the format opens the token.
run sh -c "$tool --module '$module' --login --pin 123456 -O" >/dev/null || {
    echo "the user PIN of the format was refused" >&2; exit 1; }

run "$e2e" --gtest_filter='VendorListOnCard.RelabelsTheToken' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc
out=$(run sh -c "$tool --module '$module' -T")
rc=$?
[ $rc -eq 0 ] || exit $rc
want="token label        : Relabelled E2E token"
echo "$out" | grep -qF "$want" || { echo "$out"; echo "missing: $want" >&2; exit 1; }
