#!/usr/bin/env bash
# The full property run of the Kokoro engine on random text: thousands of texts per model, every
# voice language, each text spoken in a child process of its own. Usage: property-kokoro.sh [TEXTS] [SEED]
# (TEXTS per voice language, default 600). Builds first; the short share runs in scripts/test.sh.
# The probe run prints a table by category on the tiny model (style_dim 510): texts, those that
# ended the engine's process, those the library itself died on, those it takes whole, those of them
# the engine cut (and how many only for the margin), and the probe's disagreements with the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-tests
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}
texts=${1:-600}
seed=${2:-$(date +%s)}
make_model() { /usr/bin/python3 tests/fixtures/make_kokoro_model.py "$@"; }
fixtures="$build_dir/fixtures"
[ -f "$fixtures/kokoro-tiny/model.int8.onnx" ] || make_model "$fixtures/kokoro-tiny"
make_model "$fixtures/kokoro-narrow" --style-dim 200,1,2
make_model "$fixtures/kokoro-wide" --style-dim 6000,1,2
echo "property-kokoro: $texts texts per language, seed $seed"
status=0
"$build_dir/bin/kokoro_property" crash "$fixtures/kokoro-tiny" "$texts" "$seed" 2>/dev/null || status=1
"$build_dir/bin/kokoro_property" crash "$fixtures/kokoro-narrow" "$texts" "$((seed + 1))" 2>/dev/null || status=1
"$build_dir/bin/kokoro_property" probe "$fixtures/kokoro-tiny" "$((texts / 2))" "$((seed + 3))" 2>/dev/null || status=1
"$build_dir/bin/kokoro_property" bound "$fixtures/kokoro-wide" "$((texts * 4))" "$((seed + 2))" 2>/dev/null || status=1
exit $status
