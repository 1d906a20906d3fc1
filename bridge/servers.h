// The running bridge servers: the process-wide registry and how one server is stopped.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bridge/process.h"
#include "core/breakable_lock.h"

namespace bridge {

// One running server; the registry owns it, and it leaves the registry only to be stopped.
struct BridgeServer {
  Child process;
  std::uint16_t port = 0;  // on 127.0.0.1, as given on the server's command line
};

// Bridge id -> its running server. It holds at most one entry: starting a server stops the others.
using BridgeServers = core::BreakableLock<std::map<std::string, BridgeServer>>;

// The registry, created empty on first use (thread-safe) and kept until the process ends.
BridgeServers& bridge_servers();

// Kills the server's process, waits for it and releases it. Failures are ignored: a process that
// has already ended is simply reaped.
void stop_bridge_server(BridgeServer server);

}  // namespace bridge
