#!/bin/sh
# The manager's windows against the built module and a freshly formatted
# virtual card: the in-process tree test, then the manager program run
# headless by scripts/run-manager.sh, which must save a PNG and log no GTK
# critical message and no control too small for its content.
#
#   mgr_ui_e2e_test.sh SOURCE_DIR P11_E2E_TEST UI_E2E_TEST VPCD MODULE PROGRAM SCREEN_TOOL PNG
#
# Exit 77: cannot run here.
set -u
src=$1 p11e2e=$2 uie2e=$3 vpcd=$4 module=$5 program=$6 shot=$7 png=$8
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

run xvfb-run -a "$uie2e"
rc=$?
[ $rc -eq 0 ] || exit $rc

rm -f "$png"
home=$(dirname "$state")/home
mkdir -p "$home"
log=$(dirname "$state")/manager.log
run env -u DISPLAY HOME="$home" XDG_CONFIG_HOME= XDG_RUNTIME_DIR= sh "$src/scripts/run-manager.sh" "$program" "$shot" "$png" 2>"$log"
rc=$?
cat "$log" >&2
[ $rc -eq 0 ] || exit $rc
[ -s "$png" ] || { echo "no picture of the manager at $png" >&2; exit 1; }
if grep -E "Gtk-CRITICAL|Negative content" "$log" >/dev/null; then
    echo "the manager logged GTK criticals or clipped controls" >&2
    exit 1
fi
