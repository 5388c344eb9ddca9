#!/bin/sh
# The module under the clients people point it at, against a formatted
# virtual card:
#   the token's EC public keys as `ssh-keygen -D` lists them equal the keys
#   OpenSSL builds from the card's points, for keys made on the card and for
#   an imported key whose x coordinate starts below 0x40;
#   `p11tool --export-pubkey` of an EC key gives the same key;
#   an EC pair made by `p11tool --generate-privkey` is read back, signs what
#   OpenSSL verifies, and signs a certificate through certtool;
#   `gnutls-serv` with a token RSA key completes a TLS 1.3 handshake with
#   `gnutls-cli` (RSA-PSS over the card), and with a token EC key allowed to
#   sign with ECDSA-SHA384 only a TLS 1.2 handshake (a 48-byte hash signed
#   by a P-256 key);
#   certtool and the GnuTLS server and client run in the plain build only.
#   `pkcs11-tool --test` passes its RSA-X-509 and RSA-PKCS-OAEP steps and
#   ends without errors.
#
#   clients_test.sh SOURCE_DIR E2E_TEST_BINARY VPCD MODULE
#
# TOOL_PRELOAD, when set, is preloaded into the clients only (the sanitizer
# runtime of a sanitized module).
set -u
src=$1 e2e=$2 vpcd=$3 module=$4
for tool in ssh-keygen p11tool certtool gnutls-serv gnutls-cli pkcs11-tool openssl; do
    command -v $tool >/dev/null 2>&1 || { echo "SKIPPED: $tool missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/card.state

run() { "$src/scripts/with-virtual-card" --vpcd "$vpcd" --state "$state" -- "$@"; }

run "$e2e" --gtest_filter='FormattedCard.*' >/dev/null
rc=$?
[ $rc -eq 0 ] || exit $rc

# An EC key whose x coordinate starts below 0x40: its bare point 04 || x || y
# also reads as a shorter DER string.
tries=0
while :; do
    openssl ecparam -name prime256v1 -genkey -noout -out "$work/low.pem" 2>/dev/null ||
        { echo "FAILED: openssl ecparam" >&2; exit 1; }
    x0=$(openssl pkey -in "$work/low.pem" -pubout -outform DER | od -An -tx1 -j27 -N1 | tr -d ' \n')
    [ "$(printf '%d' "0x$x0")" -lt 64 ] && break
    tries=$((tries + 1))
    [ $tries -lt 200 ] || { echo "FAILED: no key with a low x" >&2; exit 1; }
done

cat >"$work/steps.sh" <<'STEPS'
set -u
work=$1 module=$2
readonly PIN=123456
export GNUTLS_PIN=$PIN
# A client that hangs fails its step instead of the whole test's time.
client() {
    timeout 60 env ${TOOL_PRELOAD:+LD_PRELOAD=$TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0} "$@"
}
p11() { client pkcs11-tool --module "$module" "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# The OpenSSH form of a public key in PEM: its type and base64 blob.
ssh_form() { ssh-keygen -i -m PKCS8 -f "$1" | cut -d' ' -f1,2; }

# --- EC keys: two made on the card, one imported ---
for id in 01 02; do
    out=$(p11 --login --pin "$PIN" --keypairgen --key-type EC:prime256v1 --id "$id" \
        --label "ec$id" 2>&1) || fail "pkcs11-tool --keypairgen $id: $out"
done
openssl pkey -in "$work/low.pem" -outform DER -out "$work/low.der"
openssl pkey -in "$work/low.pem" -pubout -outform DER -out "$work/low.pub.der"
out=$(p11 --login --pin "$PIN" --write-object "$work/low.der" --type privkey --id 03 \
    --label ec03 2>&1) || fail "writing the low-x private key: $out"
out=$(p11 --login --pin "$PIN" --write-object "$work/low.pub.der" --type pubkey --id 03 \
    --label ec03 2>&1) || fail "writing the low-x public key: $out"

client ssh-keygen -D "$module" >"$work/ssh.list" 2>"$work/ssh.err" ||
    fail "ssh-keygen -D: $(cat "$work/ssh.err")"
cat "$work/ssh.list"
[ "$(grep -c '^ecdsa-sha2-nistp256 ' "$work/ssh.list")" -eq 3 ] ||
    fail "ssh-keygen -D does not list the three EC keys"
openssl pkey -in "$work/low.pem" -pubout -out "$work/want03.pem"
for id in 01 02 03; do
    # The card's point: a DER OCTET STRING of 04 || x || y, under the
    # SubjectPublicKeyInfo header of a P-256 key.
    out=$(p11 -O --type pubkey 2>&1) || fail "list public keys: $out"
    point=$(printf '%s\n' "$out" |
        awk -v id="$id" '/EC_POINT:/ { p = $2 } /^ *ID:/ { if ($2 == id) print p }')
    case $point in
    044104*) ;;
    *) fail "EC point of $id not in DER: $point" ;;
    esac
    [ ${#point} -eq 134 ] || fail "EC point of $id not 67 bytes: $point"
    perl -e 'print pack("H*", $ARGV[0])' \
        "3059301306072a8648ce3d020106082a8648ce3d030107034200${point#0441}" >"$work/card$id.der"
    openssl pkey -pubin -inform DER -in "$work/card$id.der" -out "$work/card$id.pem" ||
        fail "OpenSSL cannot build key $id from the card's point"
    want=$(ssh_form "$work/card$id.pem")
    grep -qF "$want" "$work/ssh.list" || fail "ssh-keygen -D lacks key $id: $want"
done
cmp -s "$work/card03.pem" "$work/want03.pem" || fail "the low-x key reads back as another key"
echo "ssh-keygen -D: the three EC keys, the low-x one included"

# --- p11tool and certtool ---
export_pub() {
    client p11tool --provider "$module" --export-pubkey "$1" --outfile "$2" 2>"$work/p11tool.err" ||
        fail "p11tool --export-pubkey $1: $(cat "$work/p11tool.err")"
}
export_pub "pkcs11:id=%03;type=public" "$work/p11tool03.pem"
[ "$(openssl pkey -pubin -in "$work/p11tool03.pem" -outform DER | od -An -tx1)" = \
  "$(openssl pkey -pubin -in "$work/want03.pem" -outform DER | od -An -tx1)" ] ||
    fail "p11tool exports another key than the imported one"
echo "p11tool --export-pubkey: the imported EC key"

token=$(client p11tool --provider "$module" --list-token-urls 2>/dev/null | grep -m1 '^pkcs11:')
[ -n "$token" ] || fail "p11tool lists no token"
out=$(client p11tool --provider "$module" --login --generate-privkey=ecdsa --curve=secp256r1 \
    --label p11ec "$token" 2>&1) || fail "p11tool --generate-privkey: $out"
export_pub "pkcs11:object=p11ec;type=public" "$work/p11ec.pem"
head -c 3000 /dev/urandom >"$work/data"
# pkcs11-tool picks the signing key by its id.
p11ecid=$(p11 -O --type pubkey 2>/dev/null |
    awk '/label:/ { l = $2 } /^ *ID:/ { if (l == "p11ec") print $2 }')
[ -n "$p11ecid" ] || fail "the p11tool key has no id"
out=$(p11 --login --pin "$PIN" --sign -m ECDSA-SHA1 --id "$p11ecid" --signature-format openssl \
    -i "$work/data" -o "$work/p11ec.sig" 2>&1) || fail "signing with the p11tool key: $out"
openssl dgst -sha1 -verify "$work/p11ec.pem" -signature "$work/p11ec.sig" "$work/data" ||
    fail "OpenSSL refuses the signature of the p11tool key"
echo "p11tool --generate-privkey: the new EC key reads back and signs what OpenSSL verifies"

# A token RSA key, for TLS and for pkcs11-tool --test.
out=$(p11 --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 10 --label tlsrsa 2>&1) ||
    fail "pkcs11-tool --keypairgen rsa: $out"

# A handshake of gnutls-cli with gnutls-serv serving key and cert:
#   handshake KEY CERT SERVER_PRIORITY CLIENT_PRIORITY PORT_OFFSET
# leaves the client's log in $work/cli.log and the server's in
# $work/serv.log; fails the step when no handshake completes.
handshake() {
    port=$((30000 + ($$ + $5) % 20000))
    client gnutls-serv --provider "$module" --x509keyfile "$1" \
        --x509certfile "$2" --port "$port" --priority "$3" >"$work/serv.log" 2>&1 &
    serv=$!
    connected=0
    tries=0
    while [ $tries -lt 100 ]; do
        if echo | client gnutls-cli --x509cafile "$2" --verify-hostname "client test" \
            --priority "$4" -p "$port" 127.0.0.1 >"$work/cli.log" 2>&1
        then
            connected=1
            break
        fi
        grep -q "Handshake\|handshake" "$work/cli.log" && break
        kill -0 $serv 2>/dev/null || break
        tries=$((tries + 1))
        sleep 0.2
    done
    kill $serv 2>/dev/null
    wait $serv 2>/dev/null
    cat "$work/cli.log"
    [ $connected -eq 1 ] && grep -q "Handshake was completed" "$work/cli.log" ||
        { cat "$work/serv.log"; fail "no handshake with $1 ($3)"; }
}

# GnuTLS's certtool, gnutls-serv and gnutls-cli hang at exit when the
# sanitizer runtime is preloaded, with or without a module (certtool
# --certificate-info of a plain file hangs the same way): the sanitized
# build stops here.
if [ -z "${TOOL_PRELOAD:-}" ]; then
    cat >"$work/cert.tmpl" <<EOF2
cn = "client test"
serial = 7
expiration_days = 1
signing_key
EOF2
    out=$(client certtool --provider "$module" --generate-self-signed \
        --load-privkey "pkcs11:object=p11ec;type=private" --load-pubkey "$work/p11ec.pem" \
        --template "$work/cert.tmpl" --outfile "$work/p11ec.crt" 2>&1) ||
        fail "certtool with the p11tool key: $out"
    openssl verify -CAfile "$work/p11ec.crt" "$work/p11ec.crt" >/dev/null ||
        fail "OpenSSL refuses the certificate signed by the p11tool key"
    echo "certtool: the p11tool key signs a certificate OpenSSL verifies"

    # --- TLS 1.3 with the token RSA key ---
    key="pkcs11:object=tlsrsa;type=private"
    out=$(client certtool --provider "$module" --generate-self-signed --load-privkey "$key" \
        --template "$work/cert.tmpl" --outfile "$work/tls.crt" 2>&1) ||
        fail "certtool with the token RSA key: $out"
    handshake "$key" "$work/tls.crt" "NORMAL:-VERS-ALL:+VERS-TLS1.3" \
        "NORMAL:-VERS-ALL:+VERS-TLS1.3" 0
    grep -q "TLS1.3" "$work/cli.log" || { cat "$work/serv.log"; fail "no TLS 1.3 handshake"; }
    echo "gnutls-serv with the token RSA key: TLS 1.3 handshake completed"

    # --- TLS 1.2 with the token EC key, signing SHA-384 hashes ---
    # The server may sign with ECDSA-SHA384 only: the card signs a 48-byte
    # hash with a P-256 key.
    handshake "pkcs11:object=p11ec;type=private" "$work/p11ec.crt" \
        "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-ECDSA-SHA384" \
        "NORMAL:-VERS-ALL:+VERS-TLS1.2" 1
    grep -q "(TLS1.2-X.509)-(ECDHE-[A-Z0-9]*)-(ECDSA-SHA384)" "$work/cli.log" ||
        { cat "$work/serv.log"; fail "no TLS 1.2 handshake signed with ECDSA-SHA384"; }
    echo "gnutls-serv with the token EC key: TLS 1.2 handshake signed with ECDSA-SHA384 completed"
else
    echo "SKIPPED under the sanitizer: certtool, gnutls-serv and gnutls-cli"
fi

# --- pkcs11-tool --test: the raw RSA step, and OAEP with the label
# source left unset ---
p11 --login --pin "$PIN" --test >"$work/test.out" 2>&1
rc=$?
cat "$work/test.out"
grep -q "RSA-X-509" "$work/test.out" || fail "pkcs11-tool --test ran no RSA-X-509 step"
if grep -q "RSA-X-509: resulting cleartext doesn't match" "$work/test.out"; then
    fail "pkcs11-tool --test: RSA-X-509 cleartext differs"
fi
echo "pkcs11-tool --test: RSA-X-509 passes"
grep -q "RSA-PKCS-OAEP" "$work/test.out" || fail "pkcs11-tool --test ran no RSA-PKCS-OAEP step"
[ $rc -eq 0 ] && grep -q "^No errors" "$work/test.out" ||
    fail "pkcs11-tool --test stops or fails (exit $rc)"
echo "pkcs11-tool --test: RSA-PKCS-OAEP passes, no errors"
STEPS

run sh "$work/steps.sh" "$work" "$module"
