#!/usr/bin/env bash
# Sets up, builds and starts Vossel. Arguments are passed to the program (e.g. --smoke out.wav).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}
bash scripts/fetch-kokoro.sh "$build_dir/bin/kokoro"
exec "$build_dir/bin/vossel" "$@"
