/*
 * Runs the smoke test from start to finish. First every argument is checked as UTF-8 and parsed
 * into SmokeSettings. Then speak_and_check finds the model folder, loads the engine, synthesizes
 * the text at speed 1.0, writes the WAV atomically and validates it. The outcome becomes one line:
 * "ok ..." with figures, or "failed " plus the first error. That line is printed to stdout and
 * also saved beside the clip. The clock starts only after parsing, so load_ms covers the folder
 * search and the engine load.
 */
#include "app/smoke.h"

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/kokoro/engine.h"
#include "core/text.h"
#include "core/wav.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with a count of code points, not bytes, so 1500 accented letters pass even though they
// take 3000 bytes.
constexpr std::size_t kTextLimit = 1500;
// Passed to validate_clip as its lower bounds on clip length in seconds and on RMS level.
constexpr float kMinSeconds = 0.5f;
constexpr float kMinRms = 0.01f;

struct SmokeSettings {
  std::string text = "Hello from Vossel on Windows. This clip was made offline.";
  std::string voice = "af_bella";
  std::optional<std::string> output;
};

// Options may come in any order, and a repeated option keeps its last value. For example,
// ["out.wav", "--voice", "am_adam"] gives output out.wav, voice am_adam and the default text. The
// text limit is checked before the missing-output check, so an over-long text without an output
// path reports the limit.
std::expected<SmokeSettings, std::string> parse_arguments(const std::vector<std::string>& args) {
  SmokeSettings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--text" || arg == "--voice") {
      if (i + 1 == args.size()) return std::unexpected(arg + " needs a value");
      (arg == "--text" ? settings.text : settings.voice) = args[++i];
    } else if (settings.output || (arg.size() >= 2 && arg.starts_with("--"))) {
      return std::unexpected("unknown argument " + arg);
    } else {
      settings.output = arg;
    }
  }
  if (core::count_code_points(settings.text) > kTextLimit) {
    return std::unexpected(fmt::format("--text is limited to {} characters", kTextLimit));
  }
  if (!settings.output) return std::unexpected("usage: --smoke out.wav [--text T] [--voice V]");
  return settings;
}

// A negative duration becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Steps 8 to 12: the report line, "ok ..." or the first failing step's message.
std::expected<std::string, std::string> speak_and_check(const SmokeSettings& settings,
                                                        Clock::time_point start) {
  const auto model_dir = core::find_kokoro_model_dir(core::executable_dir());
  if (!model_dir) return std::unexpected(model_dir.error());
  std::vector<std::uint8_t> wav;
  std::uint64_t load_ms = 0;
  {
    auto engine = core::kokoro_load(*model_dir);
    load_ms = elapsed_ms(start);
    if (!engine) return std::unexpected(engine.error());
    // The voice comes from the arguments and the speed is fixed at 1.0.
    auto samples = core::kokoro_synthesize(*engine, settings.text, settings.voice, 1.0f);
    if (!samples) return std::unexpected(samples.error());
    wav = core::encode_wav(*samples, static_cast<std::uint32_t>((*engine)->sample_rate));
  }  // the engine is released before anything is printed
  const std::filesystem::path output(*settings.output);
  // The WAV is written before it is validated, so a clip that fails the check still stays on disk.
  if (auto written = core::write_atomic(output, wav); !written) {
    return std::unexpected(fmt::format("could not write {}: {}", core::to_utf8_lossy(output.native()),
                                       written.error()));
  }
  const auto stats = core::validate_clip(wav, kMinSeconds, kMinRms);
  if (!stats) return std::unexpected(stats.error());
  const std::uint64_t total_ms = elapsed_ms(start);
  return fmt::format("ok model_dir={} voice={} sample_rate={} seconds={:.2f} rms={:.4f} peak={:.4f} "
                     "load_ms={} total_ms={}",
                     core::to_utf8_lossy(model_dir->native()), settings.voice, stats->sample_rate,
                     stats->seconds, stats->rms, stats->peak, load_ms, total_ms);
}

}  // namespace

int run_smoke_test(const std::vector<std::string>& args) {
  // Arguments are bytes on Linux; one that is not UTF-8 text would be spoken or used damaged.
  for (const auto& arg : args) {
    // Any invalid byte is replaced by the lossy conversion, so a changed string means the argument
    // was not UTF-8.
    if (core::to_utf8_lossy(arg) != arg) {
      std::fprintf(stderr, "argument is not valid UTF-8 text: %s\n", core::to_utf8_lossy(arg).c_str());
      return 2;
    }
  }
  const auto settings = parse_arguments(args);
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 2;
  }
  const auto start = Clock::now();
  std::expected<std::string, std::string> report;
  // An exception from loading, synthesis or writing becomes a failed report, so the stdout line
  // and the report file appear in every run that gets past parsing.
  try {
    report = speak_and_check(*settings, start);
  } catch (const std::exception& error) {
    report = std::unexpected(std::string(error.what()));
  }
  const std::string line = report ? *report : "failed " + report.error();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  // For out.wav the report goes to out.wav.txt, replaced on each run, failed runs included.
  std::ofstream(*settings->output + ".txt", std::ios::binary | std::ios::trunc) << line << '\n';
  return report ? 0 : 1;
}

}  // namespace app
