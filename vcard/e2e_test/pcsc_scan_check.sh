#!/bin/sh
# Inside scripts/with-virtual-card: pcsc_scan (without ATR analysis, which
# would look things up on the network) shows a card of this model in the
# first reader.
set -u
out=$(pcsc_scan -n -t 1 2>&1)
echo "$out"
echo "$out" | awk -v reader="$VCARD_READER" '
    /^ *Reader [0-9]+: / { sub(/^ *Reader [0-9]+: /, ""); current = $0; next }
    current == reader && /Card state: Card inserted/ { inserted = 1 }
    # 23 bytes, the first twelve fixed for this model.
    current == reader && /ATR: 3B 9F 95 81 31 FE 9F 00 6B 5A 52 05 / && NF == 24 { atr = 1 }
    END { exit !(inserted && atr) }'
