#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, the real library on a generated tiny model, and
# the real window under a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-tests
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}

export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
xvfb_pid=""
if [ -z "${VOSSEL_KEEP_DISPLAY:-}" ]; then
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null' EXIT

status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" "$@" || status=$?
if [ -f ui/package-lock.json ]; then
  (cd ui && npm test --silent) || status=1
fi
exit $status
