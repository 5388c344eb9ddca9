#!/bin/sh
# The token panel and its dialogs against the built module and a freshly
# formatted virtual card, with pkcs11-tool as the outside witness.
#
#   token_dialogs_e2e_test.sh SOURCE_DIR P11_E2E_TEST TOKEN_E2E_TEST VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module). Exit 77: cannot run here.
set -u
src=$1 p11e2e=$2 test=$3 vpcd=$4 module=$5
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

tool="env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} pkcs11-tool --module $module"
run env MGR_E2E_FOLDER="$work" MGR_E2E_TOOL="$tool" xvfb-run -a "$test"
