// Speech-core figures: the wrapper's overhead over one direct library call, and WAV throughput.
// Usage: core_bench KOKORO_DIR
#include <cmath>
#include <cstdio>

#include "bench/bench_util.h"
#include "core/kokoro.h"
#include "core/wav.h"
#include "tests/support/direct_kokoro.h"

namespace {

const std::string kText = "Hello from Vossel on Windows. This clip was made offline.";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: core_bench KOKORO_DIR\n");
    return 2;
  }
  auto engine = core::kokoro_load(argv[1]);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  const auto rate = static_cast<std::uint32_t>((*engine)->sample_rate);
  constexpr int rounds = 400;
  const auto [direct, wrapped] = bench::best_alternating(
      rounds, [&] { test_support::speak_directly(**engine, kText); },
      [&] {
        const auto samples = core::kokoro_synthesize(*engine, kText, "af_bella", 1.0f);
        const auto wav = core::encode_wav(*samples, rate);
      });
  bench::report("kokoro_direct_call", direct * 1e3, "ms");
  bench::report("kokoro_synthesize_encode", wrapped * 1e3, "ms");
  bench::report("kokoro_overhead_ratio", wrapped / direct, "x");

  std::vector<float> minute(24000 * 60);
  for (std::size_t i = 0; i < minute.size(); ++i) minute[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  std::vector<std::uint8_t> wav;
  const double encode = bench::best_seconds(20, [&] { wav = core::encode_wav(minute, 24000); });
  const double parse = bench::best_seconds(20, [&] {
    const auto decoded = core::parse_wav(wav);
    if (!decoded || decoded->samples.size() != minute.size()) std::abort();
  });
  bench::report("encode_wav_throughput", static_cast<double>(minute.size()) / encode / 1e6, "Msamples/s");
  bench::report("parse_wav_throughput", static_cast<double>(minute.size()) / parse / 1e6, "Msamples/s");
  return 0;
}
