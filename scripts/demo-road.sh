#!/bin/sh
# The demo road against the card of the running test bed: slot and token,
# login, an RSA-2048 pair generated on the card, a file signed with it, the
# objects listed, logout; then OpenSSL verifies the signature with the
# card's public key ("Verified OK").
#
#   sh scripts/demo-road.sh MODULE BUILD_DIR USER_PIN [FILE]
#
# FILE (default: the README) is what gets signed; the signature and the
# public key are kept in BUILD_DIR/demo-road/.
set -eu
module=$1 build=$2 pin=$3
here=$(cd "$(dirname "$0")/.." && pwd)
file=${4:-$here/README.md}
out=$build/demo-road
mkdir -p "$out"
"$build/csp11_demo_road" "$module" "$pin" "$file" "$out"
printf '[7] OpenSSL checks the signature with the public key: '
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$file"
