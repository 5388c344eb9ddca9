#!/bin/sh
# pkcs11-tool's login, random, PIN and token-initialisation commands against
# the module and a virtual card formatted through it (user PIN 123456, SO
# PIN 87654321, five user PIN tries). Each command runs as its own process;
# the card's state is kept between them.
#
#   pkcs11_tool_session_test.sh SOURCE_DIR E2E_TEST_BINARY VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module).
set -u
src=$1 e2e=$2 vpcd=$3 module=$4
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

fail() { echo "FAILED: $*" >&2; exit 1; }
tool() {
    run env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
        pkcs11-tool --module "$module" "$@" >"$work/out" 2>&1
}
# ok DESCRIPTION ARGS...: the command succeeds.
ok() {
    what=$1; shift
    tool "$@" || { cat "$work/out"; fail "$what"; }
}
# refused CODE DESCRIPTION ARGS...: the command fails with that CKR_ name.
refused() {
    code=$1 what=$2; shift 2
    if tool "$@"; then cat "$work/out"; fail "$what: succeeded"; fi
    grep -q "$code" "$work/out" || { cat "$work/out"; fail "$what: not $code"; }
}
login_works() { ok "login with $1" --login --pin "$1" --generate-random 8 -o "$work/r"; }

ok "random after login" --login --pin 123456 --generate-random 32 -o "$work/random"
[ "$(wc -c <"$work/random")" -eq 32 ] || fail "32 random bytes"

ok "PIN change" --change-pin --pin 123456 --new-pin 654321
login_works 654321
refused CKR_PIN_INCORRECT "old PIN after the change" --login --pin 123456 --generate-random 8 -o "$work/r"

ok "SO sets the user PIN" --login --login-type so --so-pin 87654321 --init-pin --new-pin 111111
login_works 111111

ok "token initialisation" --init-token --label "Session E2E" --so-pin 87654321
ok "token information" -T
grep -q "token label *: Session E2E" "$work/out" || { cat "$work/out"; fail "new label"; }
refused CKR_PIN_INCORRECT "user PIN after the initialisation" \
    --login --pin 111111 --generate-random 8 -o "$work/r"
ok "SO sets a user PIN after the initialisation" \
    --login --login-type so --so-pin 87654321 --init-pin --new-pin 222222
login_works 222222

# Wrong PINs until the PIN blocks: the fifth try reports it.
for try in 1 2 3 4; do
    refused CKR_PIN_INCORRECT "wrong PIN $try" --login --pin 000000 --generate-random 1 -o "$work/r"
done
refused CKR_PIN_LOCKED "wrong PIN 5" --login --pin 000000 --generate-random 1 -o "$work/r"
refused CKR_PIN_LOCKED "right PIN while blocked" --login --pin 222222 --generate-random 1 -o "$work/r"
ok "SO unblocks with a new PIN" --login --login-type so --so-pin 87654321 --init-pin --new-pin 333333
login_works 333333
echo "pkcs11-tool session commands: all passed"
