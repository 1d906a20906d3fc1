#!/usr/bin/env bash
# Builds and runs the benchmarks; every figure is printed as "name value unit", and the run ends
# with one table of the measures against their goals (bench/table.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-bench
bash scripts/build.sh
build_dir=${VOSSEL_BUILD_DIR:-build}
. scripts/display.sh
tiny="$build_dir/fixtures/kokoro-tiny"
[ -f "$tiny/model.int8.onnx" ] || /usr/bin/python3 tests/fixtures/make_kokoro_model.py "$tiny"
log=$(mktemp)
trap 'rm -f "$log"; vossel_display_stop' EXIT
status=0
for bench in "$build_dir"/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" "$tiny" 2>&1 | tee -a "$log" || status=1
done
# How the bridges' text splitting grows with the text's length.
/usr/bin/python3 bench/bridge_split_bench.py --bridges "$build_dir/bin/bridges" 2>&1 | tee -a "$log" || status=1
# The page's keystroke, layout and theme figures in a bare WebKit view (prints one JSON object).
/usr/bin/python3 ui/bench/webkit_page.py "$build_dir/config/page" "$build_dir/ui-bench" || status=1
echo
/usr/bin/python3 bench/table.py "$log"
exit $status
