#!/bin/sh
# The main job: installs what the project needs, builds the module, installs
# it where PKCS#11 applications and the manager load it, and runs a PKCS#11
# client against the demo virtual card in a private PC/SC test bed.
#
#   sh scripts/run-main.sh [COMMAND [ARGS...]]
#
# The demo card is formatted once through the module's vendor list, as any
# application formats a token (label "E2E token", user PIN and SO PIN as in
# p11/e2e_test/aux_e2e_test.cpp), and kept in build/demo-card.state.
# Without a command, the demo road runs in one session of the installed
# module (scripts/demo-road.sh): slot and token, login, an RSA-2048 pair
# generated on the card (replacing the previous run's pair), the README
# signed with it, the objects listed, logout, and OpenSSL's "Verified OK".
# The command "manager" runs the installed token manager: in the display
# when there is one, else headless with a PNG of its window saved as
# build/manager.png.
set -eu
cd "$(dirname "$0")/.."
# The demo card's user PIN, as its format sets it; another value may be
# given for a card formatted otherwise.
demo_user_pin=${DEMO_USER_PIN:-123456}
sh scripts/install-deps.sh
sh scripts/build.sh build
cmake --install build
module=/usr/local/lib/CorvaneNexusCsp11_Wrenauto.so
echo "module installed: $module"

state=build/demo-card.state
if [ ! -f "$state" ]; then
    scripts/with-virtual-card --state "$state" -- \
        build/test_p11_aux_e2e --gtest_filter='VendorListOnCard.FormatsTheDemoToken' >/dev/null
fi
if [ "${1:-}" = manager ]; then
    set -- sh scripts/run-manager.sh /usr/local/bin/vellamore-pki-manager \
        "$PWD/build/mgr_ui/mgr-screen-png" "$PWD/build/manager.png"
fi
if [ $# -eq 0 ]; then
    set -- sh scripts/demo-road.sh "$module" "$(pwd)/build" "$demo_user_pin"
fi
exec scripts/with-virtual-card --state "$state" -- "$@"
