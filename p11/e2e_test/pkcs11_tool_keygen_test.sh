#!/bin/sh
# Key generation through pkcs11-tool against the module and a formatted
# virtual card, each result checked with OpenSSL:
#   an RSA-2048 pair made on the card signs (SHA256-RSA-PKCS) what
#   `openssl dgst -verify` accepts with the public key read back;
#   a P-256 pair likewise with ECDSA-SHA1 in OpenSSL's signature format
#   (its public key taken from the object listing);
#   an AES-256 key encrypts and decrypts a message back;
#   the pairs are still there after the card was pulled and put back.
#
#   pkcs11_tool_keygen_test.sh SOURCE_DIR E2E_TEST_BINARY VPCD MODULE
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

run "$e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

head -c 5000 /dev/urandom >"$work/data"
printf 'sixteen byte msg' >"$work/msg"

cat >"$work/steps.sh" <<'STEPS'
set -u
work=$1 module=$2 pin=$3
tool() { env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
    pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
has() { printf '%s\n' "$1" | grep -qF "$2"; }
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
# Signs data with the key of an id and verifies with the public key read
# back from the card. $1 id, $2 mechanism, $3 openssl digest, rest: extra
# pkcs11-tool options.
sign_verify() {
    id=$1 mech=$2 md=$3
    shift 3
    out=$(tool --login --pin "$pin" --sign -m "$mech" --id "$id" "$@" -i "$work/data" \
        -o "$work/sig.$id" 2>&1) || fail "sign with $id: $out"
    case $mech in
    ECDSA*)
        # pkcs11-tool's --read-object export of an EC public key reads freed
        # memory of its own; the public key is built from the listed point
        # instead (the DER OCTET STRING 04 41 04 x y, whose content goes
        # behind a P-256 SubjectPublicKeyInfo header).
        out=$(tool -O --type pubkey 2>&1) || fail "list public keys: $out"
        point=$(printf '%s\n' "$out" |
            awk -v id="$id" '/EC_POINT:/ { p = $2 } /^ *ID:/ { if ($2 == id) print p }')
        [ ${#point} -eq 134 ] || fail "EC point of $id not 67 bytes: $out"
        perl -e 'print pack("H*", $ARGV[0])' \
            "3059301306072a8648ce3d020106082a8648ce3d030107034200${point#0441}" \
            >"$work/pub.$id.der"
        ;;
    *)
        out=$(tool --read-object --type pubkey --id "$id" -o "$work/pub.$id.der" 2>&1) ||
            fail "read public key $id: $out"
        ;;
    esac
    openssl pkey -pubin -inform DER -in "$work/pub.$id.der" -out "$work/pub.$id.pem" ||
        fail "openssl cannot read public key $id"
    openssl dgst "-$md" -verify "$work/pub.$id.pem" -signature "$work/sig.$id" "$work/data" ||
        fail "openssl refuses the signature of $id"
}

out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 02 --label rsa-gen 2>&1) ||
    fail "RSA key-pair generation: $out"
sign_verify 02 SHA256-RSA-PKCS sha256
echo "keypairgen rsa:2048: signature verified by openssl"

out=$(tool --login --pin "$pin" --keypairgen --key-type EC:prime256v1 --id 03 \
    --label ec-gen 2>&1) || fail "EC key-pair generation: $out"
sign_verify 03 ECDSA-SHA1 sha1 --signature-format openssl
echo "keypairgen EC:prime256v1: signature verified by openssl"

out=$(tool --login --pin "$pin" --keygen --key-type AES:32 --id 04 --label aes-gen 2>&1) ||
    fail "AES key generation: $out"
out=$(tool --login --pin "$pin" --encrypt -m AES-ECB --id 04 -i "$work/msg" \
    -o "$work/ct" 2>&1) || fail "AES encryption: $out"
out=$(tool --login --pin "$pin" --decrypt -m AES-ECB --id 04 -i "$work/ct" \
    -o "$work/pt" 2>&1) || fail "AES decryption: $out"
cmp -s "$work/msg" "$work/ct" && fail "AES encryption left the message as it was"
cmp -s "$work/msg" "$work/pt" || fail "AES round trip differs from the message"
echo "keygen AES:32: encrypt/decrypt round trip"

kill -USR1 "$VCARD_PID" || fail "cannot pull the card"
wait_token gone
kill -USR1 "$VCARD_PID" || fail "cannot put the card back"
wait_token present
out=$(tool --login --pin "$pin" -O 2>&1) || fail "list after re-insertion: $out"
for label in rsa-gen ec-gen; do
    n=$(printf '%s\n' "$out" | grep -c "label: *$label\$")
    [ "$n" -ge 2 ] || fail "pair $label not whole after re-insertion: $out"
done
sign_verify 02 SHA256-RSA-PKCS sha256
echo "pairs kept across the card pulled and put back"
STEPS

run sh "$work/steps.sh" "$work" "$module" "$PIN"
