/*
 * Starts and reuses a bridge's local Python server and keeps the running one in a locked,
 * process-wide registry. ensure_bridge_server takes the registry lock and returns the port of a
 * registered server that still runs and passes a health probe. Otherwise it stops every registered
 * server before start_server launches a new one. start_server picks a free loopback port, opens
 * the log and spawns the interpreter on the script with that port. wait_for_start then polls until
 * the first healthy probe registers the server, the process exits or the time limit passes. A
 * broken registry lock makes every call answer with the runner-stopped message.
 */
#include "bridge/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bridge/env.h"
#include "bridge/env_vars.h"
#include "bridge/http.h"
#include "bridge/io.h"
#include "bridge/job.h"
#include "bridge/runner.h"
#include "core/fs.h"
#include "core/text.h"

namespace bridge {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using Registry = std::map<std::string, BridgeServer>;

// A port the system considers free now. It is released before the server binds it, and nothing
// holds it in between.
std::expected<std::uint16_t, std::string> free_loopback_port() {
  // SOCK_CLOEXEC keeps this descriptor out of any process started by exec while it is open.
  core::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(core::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose; getsockname reads the choice back.
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(core::os_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(core::os_error_text(errno));
  }
  // The port arrives in network byte order. The listener closes on return, which frees the port
  // for the server.
  return ntohs(address.sin_port);
}

// The registered server of `id` when its process still runs and it answers a health probe.
std::optional<std::uint16_t> reusable_port(Registry& servers, const std::string& id) {
  const auto entry = servers.find(id);
  if (entry == servers.end()) return std::nullopt;
  // A failed query counts as running; the probe decides.
  const auto ended = entry->second.process.try_wait();
  // Reuse is refused only when try_wait succeeded and reported an exit status.
  if (ended && *ended) return std::nullopt;
  // A running server that does not answer is not reused; its entry stays until stop_all removes
  // it.
  if (!bridge_is_healthy(entry->second.port)) return std::nullopt;
  return entry->second.port;
}

void stop_all(Registry& servers) {
  // Swapping first empties the registry, so every entry leaves it before its process is stopped.
  Registry stopping;
  stopping.swap(servers);
  for (auto& [id, server] : stopping) stop_bridge_server(std::move(server));
}

core::Command server_command(const BridgePaths& paths, const BridgeSpec& spec, const fs::path& script,
                             std::uint16_t port, bool use_cpu, int log_fd) {
  // Absolute, since the child changes folder before it runs them.
  std::error_code ignored;
  core::Command command;
  command.program = fs::absolute(env_python(paths.data_dir, spec), ignored).string();
  // -I runs Python in isolated mode, without PYTHON* variables or the user site folder, and -X
  // utf8 forces UTF-8 mode.
  command.args = {"-I", "-X", "utf8", fs::absolute(script, ignored).string(), "--port", std::to_string(port)};
  command.cwd = fs::absolute(env_dir(paths.data_dir, spec), ignored);
  command.set_env = bridge_env_vars(paths, use_cpu);
  // Standard input is null, so the server never waits for input. Both output streams go to the
  // log, whose tail is quoted in start errors.
  command.in = core::Stdio::null();
  command.out = core::Stdio::to(log_fd);
  command.err = core::Stdio::to(log_fd);
  return command;
}

// Polls the new server until it answers, ends, or runs out of time.
std::expected<std::uint16_t, std::string> wait_for_start(Registry& servers, const BridgeSpec& spec, core::Child process,
                                                         std::uint16_t port, const fs::path& log,
                                                         const StartTiming& timing) {
  const auto started = Clock::now();
  while (true) {
    // Exit is checked before health, so a crashed server reports its exit status and log rather
    // than a timeout.
    if (const auto ended = process.try_wait(); ended && *ended) {
      return std::unexpected(fmt::format("{} stopped while starting ({}). Details:\n{}", spec.name,
                                         (*ended)->text(), bridge_log_tail(log)));
    }
    if (bridge_is_healthy(port)) {
      // A server is registered only after its first healthy probe, so a failed start leaves no
      // entry.
      servers.emplace(spec.id, BridgeServer{std::move(process), port});
      return port;
    }
    // Checked after the probe, so a server that answers right at the limit still counts. With the
    // defaults there are at most about 600 pauses of 500 ms.
    if (Clock::now() - started > timing.start_limit) {
      // The child is killed and reaped, so it does not outlive a failed start.
      stop_bridge_server(BridgeServer{std::move(process), port});
      return std::unexpected(fmt::format("{} did not start in time. Details:\n{}", spec.name, bridge_log_tail(log)));
    }
    std::this_thread::sleep_for(timing.pause);
  }
}

std::expected<std::uint16_t, std::string> start_server(Registry& servers, const BridgePaths& paths,
                                                       const BridgeSpec& spec, bool use_cpu,
                                                       const StartTiming& timing) {
  const fs::path script = paths.bridges_dir / spec.script;
  // Checked before a port is taken or the log is opened.
  if (!core::is_file(script)) {
    return std::unexpected(fmt::format("{} is missing. Reinstall Vossel.", core::path_text(script)));
  }
  const auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  const fs::path log_path = bridge_log_path(paths.data_dir, spec.id);
  auto log = open_bridge_log(log_path);
  if (!log) return std::unexpected(log.error());
  auto process = assign_to_bridge_job(server_command(paths, spec, script, *port, use_cpu, log->get()));
  log->reset();  // the child holds its own copies
  // Tested only after the log descriptor is released, so a spawn failure also leaves no open log.
  if (!process) return std::unexpected(server_start_error(spec, process.error()));
  return wait_for_start(servers, spec, std::move(*process), *port, log_path, timing);
}

}  // namespace

BridgeServers& bridge_servers() {
  static BridgeServers registry;
  return registry;
}

void stop_bridge_server(BridgeServer server) {
  // Killing and then waiting reaps the process; the result of wait is discarded.
  server.process.kill();
  (void)server.process.wait();
}

std::string server_start_error(const BridgeSpec& spec, const std::string& cause) {
  return fmt::format("Could not start {}: {}", spec.name, cause);
}

std::expected<std::uint16_t, std::string> ensure_bridge_server(const BridgePaths& paths, const BridgeSpec& spec,
                                                               bool use_cpu, const ProgressSink& progress,
                                                               const StartTiming& timing) {
  // lock() gives nothing once an earlier holder broke the lock.
  auto servers = bridge_servers().lock();
  if (!servers) return std::unexpected(std::string(runner_stopped_message));
  // Reuse looks only at the id, so a server started for CPU is kept even when use_cpu is now
  // false.
  if (const auto port = reusable_port(**servers, spec.id)) return *port;
  // Stopping everything before a start keeps the registry at one entry at most.
  stop_all(**servers);
  // The "starting" event is sent only for a new launch; a reused server sends no event.
  progress(InstallProgress{"starting", std::nullopt, fmt::format("Starting {}", spec.name)});
  return start_server(**servers, paths, spec, use_cpu, timing);
}

}  // namespace bridge
