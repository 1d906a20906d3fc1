#!/usr/bin/env bash
# Sets up, builds and starts Vossel. Arguments are passed to the program (e.g. --smoke out.wav);
# the smoke test's output path and VOSSEL_KOKORO_DIR are taken from the folder run.sh was started
# in. The Kokoro model is downloaded only when VOSSEL_KOKORO_DIR does not name a folder.
set -euo pipefail
caller_dir=$PWD
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$caller_dir" "$1" ;; esac; }

args=("$@")
if [ "${args[0]:-}" = --smoke ]; then
  # The first argument that is neither an option nor an option's value is the output path.
  for ((i = 1; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
      --text | --voice) i=$((i + 1)) ;;
      --* | '') ;;
      *) args[i]=$(absolute "${args[i]}"); break ;;
    esac
  done
fi
[ -n "${VOSSEL_KOKORO_DIR:-}" ] && export VOSSEL_KOKORO_DIR="$(absolute "$VOSSEL_KOKORO_DIR")"

cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}
[ -n "${VOSSEL_KOKORO_DIR:-}" ] || bash scripts/fetch-kokoro.sh "$build_dir/bin/kokoro"
exec "$build_dir/bin/vossel" "${args[@]}"
