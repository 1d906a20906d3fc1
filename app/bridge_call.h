// What generate and install_model share on their way to a bridge: finding the model's family and
// files in the manifest, and making its environment and server ready under the runner lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/manifest.h"
#include "bridge/paths.h"
#include "bridge/progress.h"
#include "core/catalog.h"

namespace app {

// A bridge model located in the manifest. `spec` and `files` point into `manifest`, whose map nodes
// stay put when the record is moved.
struct BridgeModel {
  bridge::BridgePaths paths;
  bridge::Manifest manifest;
  const bridge::BridgeSpec* spec = nullptr;
  const bridge::ModelFiles* files = nullptr;
};

// Reads the manifest and finds the entry's family and files. Messages: load_manifest's,
// "{name} does not use a Python bridge.", "Coming soon on Windows: {name}".
std::expected<BridgeModel, std::string> find_bridge_model(bridge::BridgePaths paths, const core::CatalogEntry& entry);

// The family's environment and a healthy server, the port or the service's message unchanged.
// The caller holds the runner lock.
std::expected<std::uint16_t, std::string> ready_bridge_server(const BridgeModel& model,
                                                              const bridge::ProgressSink& progress);

// http://127.0.0.1:{port}{path}
std::string bridge_address(std::uint16_t port, std::string_view path);

}  // namespace app
