#!/bin/sh
# The main job's demo road (scripts/demo-road.sh) against the built module and
# a freshly formatted demo card, run again and again over the saved card:
# every run ends with OpenSSL's "Verified OK" and the token keeps exactly one
# demo pair, so the runs never fill the card.
#
#   demo_road_test.sh SOURCE_DIR AUX_E2E_TEST_BINARY VPCD MODULE BUILD_DIR
set -u
src=$1 aux=$2 vpcd=$3 module=$4 build=$5
command -v openssl >/dev/null 2>&1 || exit 77
readonly RUNS=10
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$aux" --gtest_filter='VendorListOnCard.FormatsTheDemoToken' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc
mkdir -p "$work/build"
ln -s "$build/csp11_demo_road" "$work/build/csp11_demo_road"
i=1
while [ $i -le $RUNS ]; do
    out=$(run sh "$src/scripts/demo-road.sh" "$module" "$work/build" 123456 2>&1) || {
        echo "FAILED: run $i:"
        echo "$out"
        exit 1
    }
    printf '%s\n' "$out" | tail -n 1 | grep -q "Verified OK" || {
        echo "FAILED: run $i does not end with Verified OK:"
        echo "$out"
        exit 1
    }
    n=$(printf '%s\n' "$out" | grep -c 'key *label "demo road"')
    [ "$n" -eq 2 ] || {
        echo "FAILED: run $i lists $n demo objects:"
        echo "$out"
        exit 1
    }
    i=$((i + 1))
done
echo "$out"
echo "demo road: $RUNS runs, each verified, one pair on the card"
