#!/bin/sh
# Installs what the project needs, builds it twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both,
# with the installed module and settings hidden (scripts/run-tests.sh).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh

sh scripts/build.sh build
sh scripts/run-tests.sh build --timeout 600

sh scripts/build.sh build-asan -DCSP11_SANITIZE=ON -DCSP11_BUILD_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sh scripts/run-tests.sh build-asan --timeout 900
