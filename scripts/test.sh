#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, the real library on a generated tiny model, the
# fuzz targets' short runs, and the real window under a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-tests
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}
cores=$(nproc)

# The fuzz targets are built here, with every core, rather than by the first fuzz test while the
# others run; 77 is fuzz.sh's "no suitable clang", and the fuzz tests then report themselves skipped.
fuzz_status=0
VOSSEL_FUZZ_BUILD_DIR="$build_dir/fuzz" CMAKE_BUILD_PARALLEL_LEVEL=$cores bash scripts/fuzz.sh --build-only ||
  fuzz_status=$?
[ "$fuzz_status" -eq 0 ] || [ "$fuzz_status" -eq 77 ] || exit "$fuzz_status"

. scripts/display.sh
# Here a window test that lacks its display, driver or tools fails rather than skips.
export VOSSEL_WINDOW_TESTS=required

# The machine's cores as a CTest resource: a window test takes two and a fuzz run one, so that fuzz
# runs never leave a window test (driver, window, web process) without a core.
resources=$(mktemp)
trap 'rm -f "$resources"; vossel_display_stop' EXIT
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}]}]}\n' \
  "$((cores > 2 ? cores : 2))" >"$resources"

status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$cores" --resource-spec-file "$resources" "$@" ||
  status=$?
if [ -f ui/package-lock.json ]; then
  # Private folders here too: npm keeps a log of every run in its home folder.
  (cd ui && bash ../tests/support/private_home.sh bash ../scripts/with-node.sh npm test --silent) || status=1
fi
exit $status
