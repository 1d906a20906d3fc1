#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in a
# build tree of their own and runs them.
#
#   scripts/fuzz.sh [--runs N] [--jobs J] [TARGET...]   long runs: N runs per target (default ten
#                                                        million), J targets at a time (default 4);
#                                                        the corpus grows in BUILD/corpus/TARGET
#   scripts/fuzz.sh --check TARGET [SECONDS]             a short run on the kept seeds (the tests')
#   scripts/fuzz.sh --build-only
#
# BUILD is $VOSSEL_FUZZ_BUILD_DIR (default build/fuzz). A finding stops its target and is kept in
# BUILD/findings/TARGET/. Exits 77 when no clang that builds the project with libFuzzer is found.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${VOSSEL_FUZZ_BUILD_DIR:-build/fuzz}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
targets=$(sed -n 's/^set(VOSSEL_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/targets.cmake)

# The first clang that compiles C++23's <expected> into a libFuzzer program (clang 14 cannot with
# libstdc++ 12), or $VOSSEL_FUZZ_CXX.
find_clang() {
  local probe="$build_dir/probe"
  for cxx in ${VOSSEL_FUZZ_CXX:-clang++-19 clang++-18 clang++-17 clang++-16 clang++}; do
    command -v "$cxx" >/dev/null || continue
    printf '%s\n' '#include <expected>' '#include <cstddef>' '#include <cstdint>' \
      'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
      '  std::expected<std::size_t, int> e = n; return e ? 0 : 1; }' >"$probe.cpp"
    if "$cxx" -std=c++23 -fsanitize=fuzzer,address,undefined "$probe.cpp" -o "$probe" 2>/dev/null; then
      echo "$cxx"
      return 0
    fi
  done
  return 1
}

build() {
  local cxx
  if ! cxx=$(find_clang); then
    echo "fuzz: skipped: no clang here builds C++23 with libFuzzer (Debian: clang-19 libclang-rt-19-dev)"
    exit 77
  fi
  # One build at a time, however many runs ask for it.
  (
    flock 9
    [ -f "$build_dir/CMakeCache.txt" ] ||
      cmake -S fuzz -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build_dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
  ) 9>"$build_dir/.lock"
}

# libFuzzer's flags for one target: its dictionary, findings kept apart.
fuzz_flags() {  # target
  # libFuzzer's own exit code for a finding is 77, the tests' skip code: findings exit with 1.
  local flags=(-error_exitcode=1 -timeout_exitcode=1 -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024
    -print_final_stats=1 "-artifact_prefix=$build_dir/findings/$1/")
  case $1 in
    wav) flags+=("-dict=$root/fuzz/dict/wav.dict") ;;
    utf8 | base64) ;;
    *) flags+=("-dict=$root/fuzz/dict/json.dict") ;;
  esac
  mkdir -p "$build_dir/findings/$1"
  printf '%s\n' "${flags[@]}"
}

check() {  # target seconds
  local target=$1 seconds=${2:-5}
  build
  [ -x "$build_dir/fuzz_$target" ] || { echo "fuzz: no target $target"; return 1; }
  # The seeds are copied, so a short run never changes the kept ones.
  check_corpus=$(mktemp -d)
  trap 'rm -rf "$check_corpus"' EXIT
  cp -r "fuzz/seeds/$target/." "$check_corpus/"
  mapfile -t flags < <(fuzz_flags "$target")
  # Long inputs too, which a short run would otherwise not reach.
  set +e
  "$build_dir/fuzz_$target" "${flags[@]}" -max_len=65536 -max_total_time="$seconds" "$check_corpus" 2>&1 | tail -n 30
  local status=${PIPESTATUS[0]}
  set -e
  # Whatever the fuzzer exits with, a finding must never read as the skip code.
  [ "$status" -eq 77 ] && status=1
  return "$status"
}

long_run() {  # target runs
  local target=$1 runs=$2 corpus="$build_dir/corpus/$1" log="$build_dir/logs/$1.log"
  mkdir -p "$corpus" "$build_dir/logs"
  mapfile -t flags < <(fuzz_flags "$target")
  local status=0
  "$build_dir/fuzz_$target" "${flags[@]}" -runs="$runs" "$corpus" "$root/fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  local done_runs
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${done_runs:-?} runs, no finding"
  else
    echo "$target: FINDING after ${done_runs:-?} runs (exit $status), see $log and $build_dir/findings/$target/"
  fi
  return "$status"
}

case "${1:-}" in
  --build-only) build; exit 0 ;;
  --check) shift; check "$@"; exit $? ;;
esac

runs=10000000
jobs=4
chosen=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) chosen+=("$1"); shift ;;
  esac
done
[ ${#chosen[@]} -gt 0 ] || read -r -a chosen <<<"$targets"
build
export -f long_run fuzz_flags
export build_dir root
status=0
printf '%s\n' "${chosen[@]}" | xargs -P "$jobs" -I{} bash -c 'long_run "$1" "$2"' _ {} "$runs" || status=1
exit $status
