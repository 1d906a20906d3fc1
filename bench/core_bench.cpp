// Speech-core figures: the wrapper's overhead over one direct library call, long against short text,
// the split text's calls against one call on the same text, the probe's start, measure time and
// memory, and WAV throughput.
// Usage: core_bench KOKORO_DIR
#include <cmath>
#include <fstream>
#include <cstdio>
#include <cstring>

#include "bench/bench_util.h"
#include "core/kokoro/engine.h"
#include "core/kokoro/probe.h"
#include "core/wav.h"
#include "tests/support/direct_kokoro.h"

namespace {

const std::string kText = "Hello from Vossel on Windows. This clip was made offline.";

// 150 characters of ordinary prose, a sentence with its closing space; ten of them make the 1,500,
// which the model takes whole.
const std::string kShort =
    "The river ran slowly past the old mill, and the miller's daughter counted the boats that "
    "drifted by each morning, waving to the ones she knew by name. ";

std::string long_text() {
  std::string text;
  for (int i = 0; i < 10; ++i) text += kShort;
  return text;
}

void synthesize(const std::shared_ptr<core::KokoroEngine>& engine, const std::string& text) {
  const auto samples = core::kokoro_synthesize(engine, text, "af_bella", 1.0f);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().c_str());
    std::exit(1);
  }
}

// Tells the compiler that the bytes at `data` are read, so stores into them stay whole.
void keep(const void* data) { asm volatile("" : : "r"(data) : "memory"); }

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
  bench::report_row("kokoro_synthesize_encode_vs_direct_call",
                    bench::alternating_ratios(
                        300,
                        [&] {
                          const auto samples = core::kokoro_synthesize(*engine, kText, "af_bella", 1.0f);
                          const auto wav = core::encode_wav(*samples, rate);
                        },
                        [&] { test_support::speak_directly(**engine, kText); }),
                    "<=1.05");

  const std::string text_long = long_text();
  std::fprintf(stdout, "long_text %zu chars, short_text %zu chars\n", text_long.size(), kShort.size());
  bench::report_row("kokoro_1500_vs_150_chars",
                    bench::alternating_ratios(
                        30, [&] { synthesize(*engine, text_long); }, [&] { synthesize(*engine, kShort); }),
                    "<=10.5");
  // The bare limit of the row above: the library's own calls on the same two texts.
  bench::report_row("kokoro_direct_1500_vs_150_chars",
                    bench::alternating_ratios(
                        30, [&] { test_support::speak_directly(**engine, text_long); },
                        [&] { test_support::speak_directly(**engine, kShort); }),
                    "-");
  bench::report_row("kokoro_split_calls_vs_one_call",
                    bench::alternating_ratios(
                        30, [&] { synthesize(*engine, text_long); },
                        [&] { test_support::speak_directly(**engine, text_long); }),
                    "<=1.05");

  // The probe on its own helper: its start (spawn, library load, lexicons) and one measure of the
  // 1,500 characters, then the helper's peak memory.
  {
    const std::string extra = core::kokoro_extra_options("af_bella");
    std::vector<double> start_ms, measure_ms;
    for (int round = 0; round < 10; ++round) {
      core::KokoroProbe probe(core::kokoro_probe_program(), argv[1], (*engine)->probe_source.espeak_data_path);
      start_ms.push_back(bench::seconds([&] {
        if (!probe.measure(2, extra, "a")) std::abort();
      }) * 1e3);
      measure_ms.push_back(bench::seconds([&] {
        if (!probe.measure(2, extra, text_long)) std::abort();
      }) * 1e3);
    }
    bench::report_row("kokoro_probe_start_ms", start_ms, "-");
    bench::report_row("kokoro_probe_1500_chars_ms", measure_ms, "-");
  }

  // One minute at 24 kHz, against copying into a new buffer the WAV's bytes (what encode_wav writes)
  // and the samples' bytes (what it reads). Each side makes its buffer the same way, a std::vector
  // of its size (which zeroes it, as encode_wav's does), and hands it to `keep`, so the compiler
  // cannot drop or trim a copy whose bytes are never read.
  std::vector<float> minute(24000 * 60);
  for (std::size_t i = 0; i < minute.size(); ++i) minute[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  const std::vector<std::uint8_t> reference = core::encode_wav(minute, 24000);
  std::fprintf(stdout, "encode_wav instruction set %s\n", core::pcm16_packers().front().instruction_set);
  std::vector<double> throughput, vs_copy, vs_copy_input;
  // Round -1 is not counted: it is where the allocator first maps blocks of these sizes.
  for (int round = -1; round < 200; ++round) {
    double encode = 0, copy = 0, copy_input = 0;
    const auto run_encode = [&] {
      encode = bench::seconds([&] {
        const auto wav = core::encode_wav(minute, 24000);
        keep(wav.data());
        if (wav.size() != reference.size() || wav.back() != reference.back()) std::abort();
      });
    };
    const auto run_copy = [&] {
      copy = bench::seconds([&] {
        std::vector<std::uint8_t> bytes(reference.size());
        std::memcpy(bytes.data(), reference.data(), reference.size());
        keep(bytes.data());
      });
      copy_input = bench::seconds([&] {
        std::vector<float> bytes(minute.size());
        std::memcpy(bytes.data(), minute.data(), minute.size() * sizeof(float));
        keep(bytes.data());
      });
    };
    if (round % 2 == 0) {
      run_encode();
      run_copy();
    } else {
      run_copy();
      run_encode();
    }
    if (round < 0) continue;
    throughput.push_back(static_cast<double>(minute.size()) / encode / 1e6);
    vs_copy.push_back(encode / copy);
    vs_copy_input.push_back(encode / copy_input);
  }
  bench::report_row("encode_wav_msamples_per_s", throughput, ">=1000");
  bench::report_row("encode_wav_vs_memcpy_of_output_bytes", vs_copy, "<=2");
  bench::report_row("encode_wav_vs_memcpy_of_input_bytes", vs_copy_input, "<=2");

  std::vector<std::uint8_t> wav = reference;
  const double parse = bench::best_seconds(20, [&] {
    const auto decoded = core::parse_wav(wav);
    if (!decoded || decoded->samples.size() != minute.size()) std::abort();
  });
  bench::report("parse_wav_throughput", static_cast<double>(minute.size()) / parse / 1e6, "Msamples/s");
  return 0;
}
