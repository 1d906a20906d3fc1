// A ready bridge environment: ensure_python_env on a trusted marker (one small read, one JSON
// read, one compare, no process) against the bare read of the marker file, rounds alternating.
// The limit is 1 ms per call. Usage: env_bench (arguments are ignored)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/bench_util.h"
#include "bridge/env.h"
#include "bridge/gpu.h"
#include "bridge/recipe.h"
#include "core/fs.h"

int main() {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("vossel-env-bench-" + std::to_string(::getpid()));
  bridge::BridgeSpec spec;
  spec.id = "bench";
  spec.name = "Bench";
  spec.pipPackages = {"chatterbox-tts==0.1.7", "transformers==5.2.0", "diffusers==0.29.0", "s3tokenizer"};
  const bridge::BridgePaths paths{data, data / "bridges"};
  const bool use_cpu = bridge::probe_gpu().useCpu;  // the probe runs once, before timing
  const fs::path marker = bridge::env_dir(data, spec) / "vossel-env.json";
  fs::create_directories(marker.parent_path());
  if (!core::write_atomic(marker, bridge::write_env_marker({bridge::env_fingerprint(spec, use_cpu),
                                                            bridge::device_for(use_cpu), !use_cpu}))) {
    std::fprintf(stderr, "could not write the marker\n");
    return 1;
  }
  if (!bridge::ensure_python_env(paths, spec, bridge::ignore_progress)) {
    std::fprintf(stderr, "the marker was not trusted\n");
    return 1;
  }

  constexpr int rounds = 300;
  constexpr int calls = 50;  // per side and round, so each timing spans well above the clock's grain
  std::vector<double> ensure_ms, bare_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    const double ensure = bench::best_seconds(1, [&] {
      for (int i = 0; i < calls; ++i) (void)bridge::ensure_python_env(paths, spec, bridge::ignore_progress);
    }) / calls;
    const double bare = bench::best_seconds(1, [&] {
      for (int i = 0; i < calls; ++i) (void)core::read_file(marker);
    }) / calls;
    ensure_ms.push_back(ensure * 1e3);
    bare_ms.push_back(bare * 1e3);
    ratios.push_back(ensure / bare);
  }
  bench::report("env_trusted_marker_rounds", rounds, "rounds");
  bench::report_spread("env_trusted_marker", bench::spread(ensure_ms), "ms");
  bench::report("env_trusted_marker_limit", 1, "ms");
  bench::report("env_marker_bare_read_median", bench::median(bare_ms), "ms");
  bench::report_spread("env_trusted_marker_vs_bare_read", bench::spread(ratios), "ratio");
  fs::remove_all(data);
  return 0;
}
