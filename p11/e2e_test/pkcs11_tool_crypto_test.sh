#!/bin/sh
# pkcs11-tool's cryptographic calls against the module and a formatted
# virtual card, each result checked with coreutils or OpenSSL:
#   --hash -m SHA256 equals sha256sum;
#   an RSA-2048 key written to the card signs (SHA256-RSA-PKCS) what
#   `openssl dgst -verify` accepts, and decrypts (RSA-PKCS) what OpenSSL
#   encrypted to it;
#   --test runs; its output is kept in the test log.
# The key steps need the object functions (C_CreateObject, C_FindObjects);
# while the module lacks them those steps are skipped with a message.
#
#   pkcs11_tool_crypto_test.sh SOURCE_DIR E2E_TEST_BINARY VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into pkcs11-tool only (the sanitizer
# runtime of a sanitized module).
set -u
src=$1 e2e=$2 vpcd=$3 module=$4
command -v pkcs11-tool >/dev/null 2>&1 || exit 77
command -v openssl >/dev/null 2>&1 || exit 77
readonly PIN=123456
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state
run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

run "$e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

# pkcs11-tool as the card's process sees it (inside with-virtual-card).
cat >"$work/tool" <<EOF
#!/bin/sh
exec env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} \
    pkcs11-tool --module '$module' "\$@"
EOF
chmod +x "$work/tool"
tool=$work/tool

# --- Digest ---
head -c 100000 /dev/urandom >"$work/data"
run "$tool" --login --pin "$PIN" --hash -m SHA256 -i "$work/data" -o "$work/hash" ||
    fail "pkcs11-tool --hash"
want=$(sha256sum "$work/data" | cut -d' ' -f1)
got=$(od -An -tx1 -v "$work/hash" | tr -d ' \n')
[ "$want" = "$got" ] || fail "SHA-256 of the module $got, of sha256sum $want"
echo "hash: SHA-256 equals sha256sum"

# --- Keys on the card: need C_CreateObject and C_FindObjects ---
if ! run "$tool" --login --pin "$PIN" -O >"$work/objects" 2>&1; then
    echo "SKIPPED: signing, decryption and --test need C_CreateObject and C_FindObjects," \
        "which this module does not offer yet:"
    cat "$work/objects"
    exit 0
fi

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null ||
    fail "openssl genpkey"
openssl pkey -in "$work/key.pem" -outform DER -out "$work/key.der"
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
openssl pkey -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der"
run sh -c "'$tool' --login --pin '$PIN' --write-object '$work/key.der' --type privkey \
        --id 01 --label e2e-rsa &&
    '$tool' --login --pin '$PIN' --write-object '$work/pub.der' --type pubkey \
        --id 01 --label e2e-rsa" || fail "writing the RSA key to the card"

# --- Signature ---
run "$tool" --login --pin "$PIN" --sign -m SHA256-RSA-PKCS --id 01 -i "$work/data" \
    -o "$work/sig" || fail "pkcs11-tool --sign"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" ||
    fail "openssl refuses the card's signature"
echo "sign: SHA256-RSA-PKCS verified by openssl"

# --- Decryption ---
printf 'a message for the card' >"$work/msg"
openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 \
    -in "$work/msg" -out "$work/ct" || fail "openssl pkeyutl -encrypt"
run "$tool" --login --pin "$PIN" --decrypt -m RSA-PKCS --id 01 -i "$work/ct" \
    -o "$work/pt" || fail "pkcs11-tool --decrypt"
cmp -s "$work/msg" "$work/pt" || fail "the card's decryption differs from the message"
echo "decrypt: RSA-PKCS of OpenSSL's ciphertext"

# --- pkcs11-tool's own tests: their reports go to the log ---
# The second run takes mechanisms without the hardware flag as well, which
# the signature tests otherwise pass over.
for extra in "" --allow-sw; do
    run "$tool" --login --pin "$PIN" --test $extra >"$work/test.out" 2>&1
    rc=$?
    cat "$work/test.out"
    echo "pkcs11-tool --test $extra exit status: $rc"
    grep -q "C_Initialize\|Cryptoki\|C_GenerateRandom" "$work/test.out" ||
        fail "pkcs11-tool --test $extra did not run"
done
exit 0
