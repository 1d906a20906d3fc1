// Command figures: generate for Kokoro through the dispatcher and the shell's task runtime against
// a direct synthesis and encoding, and models_overview once the GPU probe has run.
// Usage: commands_bench KOKORO_DIR
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/commands.h"
#include "app/state.h"
#include "bench/bench_util.h"
#include "core/kokoro/engine.h"
#include "core/wav.h"
#include "shell/testing.h"

namespace {

// Times the "generate" command for Kokoro sent through app::dispatch_command against a direct
// kokoro_synthesize plus encode_wav, alternating the two sides, then times "models_overview" after
// one warm-up call. The first generate loads the engine, so loading is not timed. Every command
// goes through call, which ends the program on any failure. The app is released before its
// temporary data folder is removed.
constexpr const char* kText = "Hello from Vossel on Windows. This clip was made offline.";

// Dispatches one command and waits for its answer; no answer or a reject (JSON or text) prints and
// exits with status 1, so no timing includes a failed command.
void call(const std::shared_ptr<shell::App>& app, const char* command, nlohmann::json args) {
  auto c = shell::testing::make_call(app, command, std::move(args));
  app::dispatch_command(std::move(c.invoke));
  const auto answer = c.record->wait();
  if (!answer || answer->kind == shell::testing::Answer::Kind::reject_json ||
      answer->kind == shell::testing::Answer::Kind::reject_text) {
    std::fprintf(stderr, "%s failed: %s\n", command, answer ? answer->text.c_str() : "no answer");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: commands_bench KOKORO_DIR\n");
    return 2;
  }
  // The process id keeps concurrent runs from sharing one data folder.
  const auto data = std::filesystem::temp_directory_path() / ("vossel-bench-" + std::to_string(::getpid()));
  // Both variables are set before the App is built and its state set up.
  setenv("VOSSEL_KOKORO_DIR", argv[1], 1);
  setenv("VOSSEL_DATA_DIR", data.c_str(), 1);
  auto app = std::make_shared<shell::App>(data);
  app::setup_app_state(*app);

  const nlohmann::json request = {
      {"request", {{"modelId", "kokoro"}, {"text", kText}, {"voice", "af_bella"}, {"speed", 1}}}};
  call(app, "generate", request);  // loads the engine
  auto engine = core::kokoro_load(argv[1]);
  constexpr int rounds = 200;
  const auto [direct, dispatched] = bench::best_alternating(
      rounds,
      [&] {
        const auto samples = core::kokoro_synthesize(*engine, kText, "af_bella", 1.0f);
        const auto wav = core::encode_wav(*samples, static_cast<std::uint32_t>((*engine)->sample_rate));
      },
      [&] { call(app, "generate", request); });
  bench::report("generate_direct", direct * 1e3, "ms");
  bench::report("generate_dispatched", dispatched * 1e3, "ms");
  bench::report("generate_overhead_ratio", dispatched / direct, "x");
  // Positive means over the 5% budget: direct 100 ms, dispatched 104 ms gives 104 - 105 = -1 ms.
  bench::report("generate_overhead_beyond_5_percent", (dispatched - 1.05 * direct) * 1e3, "ms");

  call(app, "models_overview", nlohmann::json::object());  // runs the GPU probe once
  const double overview = bench::best_seconds(200, [&] { call(app, "models_overview", nlohmann::json::object()); });
  bench::report("models_overview_cached_probe", overview * 1e3, "ms");
  // Dropped before remove_all so the folder is deleted after the app is released.
  app.reset();
  std::filesystem::remove_all(data);
  return 0;
}
