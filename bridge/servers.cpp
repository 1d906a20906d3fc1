#include "bridge/servers.h"

namespace bridge {

BridgeServers& bridge_servers() {
  static BridgeServers registry;
  return registry;
}

void stop_bridge_server(BridgeServer server) {
  server.process.kill();
  (void)server.process.wait();
}

}  // namespace bridge
