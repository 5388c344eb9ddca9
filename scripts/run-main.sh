#!/bin/sh
# The main job: installs what the project needs, builds the module and
# installs it where PKCS#11 applications and the manager load it.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh build
cmake --install build
echo "module installed: /usr/local/lib/CorvaneNexusCsp11_Wrenauto.so"
