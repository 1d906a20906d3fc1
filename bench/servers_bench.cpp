// Reusing a running bridge server: ensure_bridge_server on a registered, healthy uvicorn server
// (one liveness query and one health probe) against one bare libcurl GET of the same /health,
// rounds alternating. The limit is 5 ms per reuse.
// Usage: servers_bench (arguments are ignored)
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bridge/servers.h"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The least a client can do: a fresh handle, GET, read the reply, close.
bool bare_get(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const bool ok = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  return ok;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("vossel-servers-bench-" + std::to_string(::getpid()));
  fs::create_directories(data / "envs" / "bench" / "bin");
  fs::create_symlink("/usr/bin/python3", data / "envs" / "bench" / "bin" / "python");
  const bridge::BridgePaths paths{data, fs::path(VOSSEL_TEST_SERVER).parent_path()};
  bridge::BridgeSpec spec;
  spec.id = "bench";
  spec.name = "Bench Bridge";
  spec.script = fs::path(VOSSEL_TEST_SERVER).filename().string();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto port = bridge::ensure_bridge_server(paths, spec, true, bridge::ignore_progress);
  if (!port) {
    std::fprintf(stderr, "the server did not start: %s\n", port.error().c_str());
    return 1;
  }
  const std::string health = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  bool all_reused = true;

  constexpr int rounds = 200;
  constexpr int calls = 5;  // per side and round
  std::vector<double> reuse_ms, bare_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    const double reuse = bench::best_seconds(1, [&] {
      for (int i = 0; i < calls; ++i) {
        all_reused &= bridge::ensure_bridge_server(paths, spec, true, bridge::ignore_progress) == port;
      }
    }) / calls;
    const double bare = bench::best_seconds(1, [&] {
      for (int i = 0; i < calls; ++i) all_reused &= bare_get(health);
    }) / calls;
    reuse_ms.push_back(reuse * 1e3);
    bare_ms.push_back(bare * 1e3);
    ratios.push_back(reuse / bare);
  }
  if (auto servers = bridge::bridge_servers().lock()) {
    for (auto& [id, server] : **servers) bridge::stop_bridge_server(std::move(server));
    (*servers)->clear();
  }
  fs::remove_all(data);
  if (!all_reused) {
    std::fprintf(stderr, "a call did not reuse the running server\n");
    return 1;
  }
  bench::report("server_reuse_rounds", rounds, "rounds");
  bench::report_spread("server_reuse", bench::spread(reuse_ms), "ms");
  bench::report("server_reuse_limit", 5, "ms");
  bench::report("server_bare_get_median", bench::median(bare_ms), "ms");
  bench::report_spread("server_reuse_vs_bare_get", bench::spread(ratios), "ratio");
  return 0;
}
