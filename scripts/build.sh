#!/bin/sh
# Configures and builds one tree: scripts/build.sh BUILD_DIR [cmake options...]
# CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the parallel jobs.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
