// The windowed branch of the process entry: registration with the shell, the start-up thread that
// builds the application context, the event loop, and the exit hook.
#include "app/windowed.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/state.h"
#include "bridge/servers.h"
#include "config/context.h"
#include "core/text.h"

namespace app {
namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(nullptr);
  std::exit(101);
}

// What the start-up thread is given and what it hands back through the join.
struct ContextJob {
  config::AssetRecord record;
  std::optional<std::expected<config::AppContext, std::string>> result;
};

void* context_thread_main(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.result = config::generated_context(job.record);
  } catch (const std::exception& error) {
    job.result = std::unexpected(std::string(error.what()));
  } catch (...) {
    job.result = std::unexpected(std::string("unknown error"));
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
config::AppContext build_context(config::AssetRecord record) {
  ContextJob job{record, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, context_thread_stack);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, context_thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fatal("unable to create thread with 8MiB stack: " + core::os_error_text(error));
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fatal(fmt::format("the generated application configuration failed while it was being created: {}",
                      job.result ? job.result->error() : "no result"));
  }
  return std::move(**job.result);
}

}  // namespace

void stop_bridges_on_exit(shell::App&, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  auto servers = bridge::bridge_servers().lock();
  if (!servers) return;  // an earlier holder failed; the servers die with the process
  auto running = std::move(**servers);
  (*servers)->clear();
  for (auto& [id, server] : running) bridge::stop_bridge_server(std::move(server));
}

int run_windowed() {
  shell::Builder builder;
  builder.plugin(shell::dialog_facility())
      .setup([](shell::App& app) -> std::expected<void, std::string> {
        setup_app_state(app);
        return {};
      })
      .invoke_handler(dispatch_command);

  auto context = build_context(config::embedded_asset_record());
  auto application = builder.build(std::move(context));
  if (!application) fatal(fmt::format("error while starting Vossel: {}", application.error()));
  application->run(stop_bridges_on_exit);
}

}  // namespace app
