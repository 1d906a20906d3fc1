#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, the real library on a generated tiny model, and
# the real window under a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-tests
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}

. scripts/display.sh
# Here a window test that lacks its display, driver or tools fails rather than skips.
export VOSSEL_WINDOW_TESTS=required

status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" "$@" || status=$?
if [ -f ui/package-lock.json ]; then
  (cd ui && bash ../scripts/with-node.sh npm test --silent) || status=1
fi
exit $status
