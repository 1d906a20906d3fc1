// An application stand-in for the job test: starts the test bridge's server from a thread that
// ends at once, prints "<server pid> <port>" and waits to be killed.
#include <unistd.h>

#include <iostream>
#include <thread>

#include "bridge/servers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: server_child DATA_DIR BRIDGES_DIR\n";
    return 2;
  }
  const bridge::BridgePaths paths{argv[1], argv[2]};
  bridge::BridgeSpec spec;
  spec.id = "test";
  spec.name = "Test Bridge";
  spec.script = "test_server.py";
  std::expected<std::uint16_t, std::string> port;
  std::thread([&] { port = bridge::ensure_bridge_server(paths, spec, true, bridge::ignore_progress); }).join();
  if (!port) {
    std::cerr << port.error() << "\n";
    return 1;
  }
  pid_t pid = -1;
  if (auto servers = bridge::bridge_servers().lock()) pid = (*servers)->at("test").process.pid();
  std::cout << pid << " " << *port << std::endl;
  while (true) ::pause();
}
