// Bridge reply figures: Base64 decoding of a reply's audio (goal: at least 1 GB/s) and a 10 MB WAV
// reply read, decoded and tested (goal: under 40 ms). Each round times the real work and, in
// alternation, a bare copy of the same bytes, the floor any reader pays; the figures are the
// per-round median, min and max.
// Usage: protocol_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bridge/base64.h"
#include "bridge/protocol.h"
#include "core/wav.h"
#include "tests/support/base64_encode.h"

namespace {

constexpr int rounds = 60;

double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}





// About 10 MB of 16-bit mono speech-like samples as a WAV file.
std::vector<std::uint8_t> ten_megabyte_wav() {
  std::vector<float> samples(5'000'000);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.013f) + static_cast<float>(noise >> 8) / 1.6e8f - 0.05f;
  }
  return core::encode_wav(samples, 24000);
}

// Alternates the real work with a bare copy of `bytes` bytes; gives both sides' times per round.
std::pair<std::vector<double>, std::vector<double>> alternate(std::size_t bytes, const std::function<void()>& real) {
  std::vector<char> from(bytes, 'A'), to(bytes);
  std::vector<double> real_times, bare_times;
  for (int i = 0; i < rounds; ++i) {
    real_times.push_back(seconds_of(real));
    bare_times.push_back(seconds_of([&] {
      std::memcpy(to.data(), from.data(), bytes);
      if (to[bytes / 2] != 'A') std::abort();
    }));
  }
  return {real_times, bare_times};
}

}  // namespace

int main() {
  const auto wav = ten_megabyte_wav();
  const std::string audio = test_support::encode_base64(wav);
  const std::string body = R"({"audioBase64":")" + audio + R"(","sampleRate":24000})";
  bench::report("reply_wav_bytes", static_cast<double>(wav.size()), "B");
  bench::report("reply_json_bytes", static_cast<double>(body.size()), "B");
  bench::report("rounds", rounds, "");

  // Decoding alone, over the Base64 text.
  const auto [decode_times, copy_times] = alternate(audio.size(), [&] {
    const auto bytes = bridge::decode_base64(audio);
    if (!bytes || bytes->size() != wav.size()) std::abort();
  });
  std::vector<double> rates, decode_ratio;
  for (int i = 0; i < rounds; ++i) {
    rates.push_back(static_cast<double>(audio.size()) / decode_times[i] / 1e9);
    decode_ratio.push_back(decode_times[i] / copy_times[i]);
  }
  bench::report_spread("base64_decode_throughput", bench::spread(rates), "GB/s");
  bench::report_spread("base64_decode_vs_copy_ratio", bench::spread(decode_ratio), "x");

  // The whole reply: read as a record, its audio decoded and tested.
  const auto [reply_times, body_copy_times] = alternate(body.size(), [&] {
    auto reply = bridge::parse_generate_reply(body);
    if (!reply) std::abort();
    const auto clip = bridge::decode_reply_audio(reply->audioBase64);
    if (!clip || clip->size() != wav.size()) std::abort();
  });
  std::vector<double> reply_ms, reply_vs_limit, reply_vs_copy;
  for (int i = 0; i < rounds; ++i) {
    reply_ms.push_back(reply_times[i] * 1e3);
    reply_vs_limit.push_back(reply_times[i] / 0.040);
    reply_vs_copy.push_back(reply_times[i] / body_copy_times[i]);
  }
  bench::report_spread("reply_read_decode_test", bench::spread(reply_ms), "ms");
  bench::report_spread("reply_vs_40ms_limit_ratio", bench::spread(reply_vs_limit), "x");
  bench::report_spread("reply_vs_copy_ratio", bench::spread(reply_vs_copy), "x");
  return 0;
}
