// Bridge commands against a running stand-in server (the scripted bridge in a real environment that
// the stand-in uv builds):
// - generate: the whole command (dispatcher, blocking pool, registry and manifest reads, runner
//   lock, environment marker, server reuse with its health probe, the post, the reply's Base64
//   audio decoded and kept) against a bare libcurl POST of the same body to the same server.
//   Goal: overhead at most 5% plus 5 ms.
// - install progress: from the server writing a line to the page channel's send, against the same
//   line reaching a bare libcurl reader. Goal: within 50 ms.
// Rounds alternate the two sides; figures are per-round medians, minima and maxima.
// Usage: bridge_bench (arguments are ignored)
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/install.h"
#include "app/state.h"
#include "bench/bench_util.h"
#include "bridge/servers.h"
#include "core/wav.h"
#include "shell/testing.h"
#include "tests/support/base64_encode.h"

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Rounds for the generate comparison, rounds for the progress comparison, and progress lines the
// server writes per install round.
constexpr int generate_rounds = 200;
constexpr int progress_rounds = 40;
constexpr int lines_per_round = 10;




// Wall-clock time, not steady_clock, because each latency subtracts a time written by the server
// process from an arrival time read here. Both sides must use the same clock.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Creates missing parent folders first, so it also works for the manifest inside the fresh bench
// tree.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}


// Five seconds of a tone at 24 kHz, the size of a typical sentence.
std::string clip_reply() {
  // 120000 samples of a sine at 0.3 amplitude. They are encoded as a WAV, Base64-encoded and
  // wrapped with sampleRate in JSON, giving the reply body the steered server returns.
  std::vector<float> samples(24000 * 5);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  return Json{{"audioBase64", test_support::encode_base64(core::encode_wav(samples, 24000))}, {"sampleRate", 24000}}.dump();
}

// The line times of one streamed reply read by a bare libcurl client.
struct BareStream {
  std::string pending;
  std::vector<double> latencies;
  // Chunks may split or join lines, so bytes build up in pending and only complete lines are
  // parsed. Every line in one chunk shares that chunk's arrival time. Lines that are not JSON
  // parse without throwing and are skipped. Returning the full byte count keeps libcurl reading.
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<BareStream*>(user);
    const double now = wall_seconds();
    self.pending.append(data, size * count);
    for (std::size_t end; (end = self.pending.find('\n')) != std::string::npos; self.pending.erase(0, end + 1)) {
      const auto line = Json::parse(self.pending.substr(0, end), nullptr, false);
      if (line.is_object() && line.value("status", "") == "downloading") {
        self.latencies.push_back(now - std::stod(line["message"].get<std::string>()));
      }
    }
    return size * count;
  }
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// An empty proxy stops libcurl from routing the local request through a proxy taken from the
// environment. The result is true only for CURLE_OK, and the HTTP status is not checked.
bool bare_post(const std::string& url, const std::string& body, curl_write_callback write_body, void* sink) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return ok;
}

// The page's channel as the host sees it: each event's arrival, against the time the server wrote
// into its message.
class TimingChannel final : public shell::Channel {
 public:
  // Events whose message does not start with a digit, such as the closing "complete" line with an
  // empty message, are skipped. The mutex guards the list because take runs on another thread.
  void send(std::string json_text) override {
    const double now = wall_seconds();
    const auto event = Json::parse(json_text);
    const auto message = event["message"].get<std::string>();
    if (message.empty() || !std::isdigit(static_cast<unsigned char>(message[0]))) return;
    std::lock_guard hold(mutex_);
    latencies_.push_back(now - std::stod(message));
  }
  // Returns and clears the list, so each round's spread sees only that round's lines.
  std::vector<double> take() {
    std::lock_guard hold(mutex_);
    return std::exchange(latencies_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<double> latencies_;
};

class Bench {
 public:
  // The environment is set before setup_app_state so the data folder resolves inside the bench
  // tree. The manifest has one bridge, chatterbox, whose model's repoID is the steering file's
  // path; steer rewrites that file between phases.
  Bench() {
    setenv("VOSSEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("VOSSEL_BRIDGES_DIR", (root_ / "bridges").c_str(), 1);
    setenv("VOSSEL_UV", VOSSEL_FAKE_UV, 1);
    setenv("VOSSEL_TORCH_DEVICE", "cpu", 1);
    fs::create_directories(root_ / "bridges" / "scripted");
    fs::copy_file(VOSSEL_SCRIPTED_BRIDGE, root_ / "bridges" / "scripted" / "server.py");
    const Json files = {{"repoID", steering_.string()}};
    write(root_ / "bridges" / "manifest.json",
          Json{{"bridges",
                {{"chatterbox",
                  {{"id", "chatterbox"}, {"name", "Chatterbox"}, {"script", "scripted/server.py"},
                   {"scriptVersion", "1"}, {"runtimePackage", "scripted"}, {"pipPackages", Json::array()},
                   {"warmupImports", Json::array()}, {"models", {{"chatterbox-turbo", files}}}}}}}}
              .dump());
    app_ = std::make_shared<shell::App>(root_ / "resources");
    app::setup_app_state(*app_);
  }
  // The app is released first. Then every server still in the registry is stopped, if its lock is
  // not broken, before the tree is removed.
  ~Bench() {
    app_.reset();
    if (auto servers = bridge::bridge_servers().lock()) {
      for (auto& [id, server] : **servers) bridge::stop_bridge_server(std::move(server));
    }
    fs::remove_all(root_);
  }

  void steer(const Json& steering) { write(steering_, steering.dump()); }

  // Calls run_install_model directly instead of going through the dispatcher, so progress events
  // reach the timing channel.
  bool install(shell::Channel& channel) {
    return app::run_install_model(*app_->state<app::AppState>(), "chatterbox-turbo", channel).has_value();
  }

  // Goes through dispatch_command like a page call and waits up to 60 seconds. It counts as
  // success only when answered with bytes.
  bool generate() {
    auto call = shell::testing::make_call(
        app_, "generate",
        {{"request", {{"modelId", "chatterbox-turbo"}, {"text", "A sentence of about this length."},
                      {"voice", "af_bella"}, {"speed", 1}}}});
    app::dispatch_command(std::move(call.invoke));
    const auto answer = call.record->wait(std::chrono::seconds(60));
    return answer && answer->kind == shell::testing::Answer::Kind::resolve_bytes;
  }

  // Reads the running chatterbox server's port from the registry. at throws if no server is
  // registered yet, so run calls this only after install and generate have run.
  std::string url(const char* path) {
    auto servers = bridge::bridge_servers().lock();
    return fmt::format("http://127.0.0.1:{}{}", (*servers)->at("chatterbox").port, path);
  }
  std::string generate_body() const {
    return Json{{"modelID", "chatterbox-turbo"}, {"repoID", steering_.string()}, {"text", "A sentence of about this length."}}
        .dump();
  }

 private:
  // The tree's name includes the process id, so concurrent runs do not share a tree.
  fs::path root_ = fs::temp_directory_path() / ("vossel-bridge-bench-" + std::to_string(::getpid()));
  fs::path steering_ = root_ / "steer.json";
  std::shared_ptr<shell::App> app_;
};

// Before any timing, one install under empty steering and one generate must succeed, so the timed
// rounds run against an existing server.
int run() {
  Bench b;
  TimingChannel channel;
  b.steer(Json::object());
  if (!b.install(channel)) {
    std::fprintf(stderr, "the first install failed\n");
    return 1;
  }
  const std::string reply = clip_reply();
  b.steer({{"generate", {{"status", 200}, {"body", reply}}}});
  if (!b.generate()) {
    std::fprintf(stderr, "generate through the bridge failed\n");
    return 1;
  }

  const std::string generate_url = b.url("/generate");
  const std::string body = b.generate_body();
  std::vector<double> command_ms, bare_ms, ratios, overhead_ms;
  bool ok = true;
  // The loop stops after the first failed round. Each round gives a ratio and an absolute overhead
  // from the same pair of runs.
  for (int round = 0; round < generate_rounds && ok; ++round) {
    const double command = bench::best_seconds(1, [&] { ok = ok && b.generate(); });
    std::string received;
    // received is fresh each round, so reply bodies do not pile up across rounds.
    const double bare = bench::best_seconds(1, [&] { ok = ok && bare_post(generate_url, body, keep_body, &received); });
    command_ms.push_back(command * 1e3);
    bare_ms.push_back(bare * 1e3);
    ratios.push_back(command / bare);
    overhead_ms.push_back((command - bare) * 1e3);
  }
  if (!ok) {
    std::fprintf(stderr, "a generate round failed\n");
    return 1;
  }
  const auto bare = bench::spread(bare_ms);
  bench::report("bridge_generate_rounds", generate_rounds, "rounds");
  bench::report("bridge_generate_reply_bytes", static_cast<double>(reply.size()), "bytes");
  bench::report_spread("bridge_generate_command", bench::spread(command_ms), "ms");
  bench::report_spread("bridge_generate_bare_client", bare, "ms");
  bench::report_spread("bridge_generate_vs_bare", bench::spread(ratios), "ratio");
  bench::report_spread("bridge_generate_overhead", bench::spread(overhead_ms), "ms");
  // The allowed overhead: with a bare median of 20 ms, this is 0.05 × 20 + 5 = 6 ms.
  bench::report("bridge_generate_overhead_limit", 0.05 * bare.median + 5.0, "ms");

  // Ten lines per round, 20 ms apart, each carrying the time the server wrote it.
  Json steps = Json::array();
  for (int i = 0; i < lines_per_round; ++i) {
    // Both the channel and the bare reader parse a downloading line's message with stod and
    // subtract it from the arrival time, so this message must arrive as the number of seconds when
    // it was written.
    steps.push_back({{"send_now", R"({"status":"downloading","percent":50,"message":"%NOW%"})" "\n"}});
    steps.push_back({{"sleep", 0.02}});
  }
  // The closing line's empty message is ignored by both readers, so it adds no latency figure.
  steps.push_back({{"send", R"({"status":"complete","message":""})" "\n"}});
  b.steer({{"install", {{"steps", steps}}}});
  const std::string install_url = b.url("/install");
  std::vector<double> channel_ms, reader_ms, progress_ratios;
  for (int round = 0; round < progress_rounds; ++round) {
    if (!b.install(channel)) {
      std::fprintf(stderr, "an install round failed\n");
      return 1;
    }
    const auto through = bench::spread(channel.take());
    BareStream stream;
    // The bare reader posts the same body to /install. A round with no parsed downloading line
    // counts as failed.
    if (!bare_post(install_url, body, BareStream::on_data, &stream) || stream.latencies.empty()) {
      std::fprintf(stderr, "a bare stream round failed\n");
      return 1;
    }
    const auto direct = bench::spread(stream.latencies);
    channel_ms.push_back(through.max * 1e3);  // the slowest line of the round
    reader_ms.push_back(direct.max * 1e3);
    // The ratio compares the two slowest lines of the round, not their averages.
    progress_ratios.push_back(through.max / direct.max);
  }
  bench::report("install_progress_rounds", progress_rounds, "rounds");
  bench::report_spread("install_progress_line_to_channel", bench::spread(channel_ms), "ms");
  bench::report_spread("install_progress_line_to_bare_reader", bench::spread(reader_ms), "ms");
  bench::report_spread("install_progress_vs_bare_reader", bench::spread(progress_ratios), "ratio");
  // The goal of the progress figures: a line must reach the channel within 50 ms.
  bench::report("install_progress_line_to_channel_limit", 50, "ms");
  return 0;
}

}  // namespace

int main() {
  // libcurl's global set-up runs once, before the bench creates any easy handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return run();
}
