#!/bin/sh
# The main job: installs what the project needs, builds the module, installs
# it where PKCS#11 applications and the manager load it, and runs a command
# against the virtual card in a private PC/SC test bed.
#
#   sh scripts/run-main.sh [COMMAND [ARGS...]]
#
# Without a command it shows the card in its reader (pcsc_scan).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh build
cmake --install build
echo "module installed: /usr/local/lib/CorvaneNexusCsp11_Wrenauto.so"
if [ $# -eq 0 ]; then
    set -- pcsc_scan -n -t 2
fi
exec scripts/with-virtual-card -- "$@"
