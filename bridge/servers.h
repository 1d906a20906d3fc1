// The running bridge servers: starting, reusing and stopping the one server that runs at a time,
// and the process-wide registry that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "bridge/manifest.h"
#include "bridge/paths.h"
#include "bridge/progress.h"
#include "core/breakable_lock.h"
#include "core/process.h"

namespace bridge {

// One running server; the registry owns it, and it leaves the registry only to be stopped.
struct BridgeServer {
  core::Child process;
  std::uint16_t port = 0;  // on 127.0.0.1, as given on the server's command line
};

// Bridge id -> its running server. It holds at most one entry: starting a server stops the others.
using BridgeServers = core::BreakableLock<std::map<std::string, BridgeServer>>;

// The registry, created empty on first use (thread-safe) and kept until the process ends.
// Lock order: runner_lock before this one.
BridgeServers& bridge_servers();

// Kills the server's process (and its process group), waits for it and releases it. Failures are
// ignored: a process that has already ended is simply reaped.
void stop_bridge_server(BridgeServer server);

// How long a start may take and how it polls. Only tests change them.
struct StartTiming {
  std::chrono::milliseconds start_limit{300'000};  // more than this since the start fails it
  std::chrono::milliseconds pause{500};            // between failed health probes
};

// The port of a healthy server of `spec`'s bridge, reusing the registered one while its process
// runs and it answers /health (whatever use_cpu is now). Otherwise every registered server is
// stopped, one "starting" event is sent and envs/<id>/bin/python runs the bridge's script on a
// free port, with the bridge environment and its output in logs/<id>.log, until its first
// successful health probe. Holds bridge_servers throughout, so the exit hook waits for a start.
std::expected<std::uint16_t, std::string> ensure_bridge_server(const BridgePaths& paths, const BridgeSpec& spec,
                                                               bool use_cpu, const ProgressSink& progress,
                                                               const StartTiming& timing = {});

// "Could not start {name}: {cause}".
std::string server_start_error(const BridgeSpec& spec, const std::string& cause);

}  // namespace bridge
