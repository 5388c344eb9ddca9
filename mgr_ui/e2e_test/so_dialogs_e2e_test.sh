#!/bin/sh
# The unlock and initialise dialogs against the built module and a freshly
# formatted virtual card; pkcs11-tool then shows the new label and logs in
# with the new user PIN.
#
#   so_dialogs_e2e_test.sh SOURCE_DIR P11_E2E_TEST SO_E2E_TEST VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module). Exit 77: cannot run here.
set -u
src=$1 p11e2e=$2 soe2e=$3 vpcd=$4 module=$5
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
if ! nm -D --defined-only "$module" | grep -qw E_GetAuxFunctionList; then
    echo "skipped: the module does not export its vendor extension list yet" >&2
    exit 77
fi
state=$(mktemp -d)/card.state
trap 'rm -rf "$(dirname "$state")"' EXIT
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$p11e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

new_label="Initialised by manager"
init_pin=24681357
run env MGR_E2E_UNLOCK_PIN=13572468 MGR_E2E_INIT_PIN=$init_pin MGR_E2E_NEW_LABEL="$new_label" \
    xvfb-run -a "$soe2e"
rc=$?
[ $rc -eq 0 ] || exit $rc

tool="env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} pkcs11-tool"
out=$(run sh -c "$tool --module '$module' -T")
rc=$?
echo "$out"
[ $rc -eq 0 ] || exit $rc
echo "$out" | grep -qF "token label        : $new_label" || { echo "missing the new label" >&2; exit 1; }
run sh -c "$tool --module '$module' --login --pin $init_pin --list-objects" || {
    echo "no login with the new user PIN" >&2
    exit 1
}
