#!/usr/bin/env bash
# Configures and builds Vossel into build/ (or $VOSSEL_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VOSSEL_BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel
