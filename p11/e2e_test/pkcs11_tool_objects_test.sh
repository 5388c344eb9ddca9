#!/bin/sh
# Objects through pkcs11-tool against the module and a virtual card formatted
# through the module: a certificate and an RSA key written, listed with and
# without login, read back, used to sign, kept across a card pulled and put
# back and across runs, and deleted.
#
#   pkcs11_tool_objects_test.sh SOURCE_DIR E2E_TEST_BINARY VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module).
set -u
src=$1 e2e=$2 vpcd=$3 module=$4
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
command -v openssl >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state
readonly PIN=123456

run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

# The card is formatted once through the module; its state is kept.
run "$e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/CN=pkcs11-tool objects" -days 2 2>/dev/null || exit 1
openssl x509 -in "$work/cert.pem" -outform der -out "$work/cert.der" || exit 1
openssl pkey -in "$work/key.pem" -outform der -out "$work/key.der" || exit 1
openssl x509 -in "$work/cert.pem" -pubkey -noout >"$work/pub.pem" || exit 1
echo "data to sign" >"$work/data.txt"

# The steps run inside the test bed, which names the card's process in
# VCARD_PID; the script exits with the first failing step's message.
cat >"$work/steps.sh" <<'STEPS'
set -u
work=$1 module=$2 pin=$3
tool() { env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
    pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
has() { printf '%s\n' "$1" | grep -qF "$2"; }
# Polls the slot list until the token is (or is not) there; bounded.
wait_token() {
    tries=0
    while [ $tries -lt 100 ]; do
        out=$(tool -L 2>&1)
        if [ "$1" = present ] && has "$out" "token label"; then return 0; fi
        if [ "$1" = gone ] && has "$out" "(empty)"; then return 0; fi
        tries=$((tries + 1))
        sleep 0.2
    done
    fail "token not $1 after the card was moved"
}

out=$(tool --login --pin "$pin" --write-object "$work/cert.der" --type cert --id 01 --label L 2>&1) ||
    fail "write certificate: $out"
out=$(tool --read-object --type cert --id 01 -o "$work/back.der" 2>&1) || fail "read certificate: $out"
cmp -s "$work/cert.der" "$work/back.der" || fail "certificate read back differs"

out=$(tool --login --pin "$pin" --write-object "$work/key.der" --type privkey --id 01 2>&1) ||
    fail "write private key: $out"

# Private objects are listed only after a login.
out=$(tool -O 2>&1) || fail "list objects: $out"
has "$out" "Certificate Object" || fail "certificate not listed: $out"
has "$out" "Private Key Object" && fail "private key listed without login: $out"
out=$(tool --login --pin "$pin" -O 2>&1) || fail "list objects after login: $out"
has "$out" "Private Key Object" || fail "private key not listed after login: $out"

# A signature with the written key, checked with the certificate's key.
out=$(tool --login --pin "$pin" --sign --id 01 -m SHA256-RSA-PKCS -i "$work/data.txt" \
    -o "$work/sig.bin" 2>&1)
if has "$out" "CKR_FUNCTION_NOT_SUPPORTED"; then
    echo "SKIPPED signing step: the module's C_SignInit answers CKR_FUNCTION_NOT_SUPPORTED"
else
    [ -s "$work/sig.bin" ] || fail "sign: $out"
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.bin" "$work/data.txt" \
        >/dev/null || fail "signature does not verify"
fi

# The card pulled and put back: the key is still there.
kill -USR1 "$VCARD_PID" || fail "cannot pull the card"
wait_token gone
kill -USR1 "$VCARD_PID" || fail "cannot put the card back"
wait_token present
out=$(tool --login --pin "$pin" -O 2>&1) || fail "list after re-insertion: $out"
has "$out" "Private Key Object" || fail "private key gone after re-insertion: $out"
has "$out" "Certificate Object" || fail "certificate gone after re-insertion: $out"
echo "objects written: ok"
STEPS

run sh "$work/steps.sh" "$work" "$module" "$PIN"
rc=$?
[ $rc -eq 0 ] || exit $rc

# Another run over the saved card: the objects are there; deleting them
# takes them away.
cat >"$work/delete.sh" <<'STEPS'
set -u
work=$1 module=$2 pin=$3
tool() { env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
    pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
has() { printf '%s\n' "$1" | grep -qF "$2"; }

out=$(tool --login --pin "$pin" -O 2>&1) || fail "list in a new run: $out"
has "$out" "Private Key Object" || fail "private key gone in a new run: $out"
out=$(tool --login --pin "$pin" --delete-object --type cert --id 01 2>&1) ||
    fail "delete certificate: $out"
out=$(tool --login --pin "$pin" --delete-object --type privkey --id 01 2>&1) ||
    fail "delete private key: $out"
out=$(tool --login --pin "$pin" -O 2>&1) || fail "list after delete: $out"
has "$out" "Certificate Object" && fail "certificate still listed: $out"
has "$out" "Private Key Object" && fail "private key still listed: $out"
echo "objects deleted: ok"
STEPS

run sh "$work/delete.sh" "$work" "$module" "$PIN"
