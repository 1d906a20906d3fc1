/*
 * Finds a catalogue entry's bridge family and model files in the manifest, then readies that
 * family's Python environment and server. Callers run the two in that order, the second under the
 * runner lock, and build request URLs with bridge_address.
 */
#include "app/bridge_call.h"

#include <fmt/format.h>

#include "bridge/env.h"
#include "bridge/servers.h"

namespace app {

std::expected<BridgeModel, std::string> find_bridge_model(bridge::BridgePaths paths, const core::CatalogEntry& entry) {
  auto manifest = bridge::load_manifest(paths.bridges_dir / "manifest.json");
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest is read before the entry's bridge is checked, so a manifest failure is reported
  // even for an entry without a bridge.
  if (!entry.bridge) return std::unexpected(entry.name + " does not use a Python bridge.");
  BridgeModel model{std::move(paths), std::move(*manifest)};
  const auto found = bridge::find_model_files(model.manifest, *entry.bridge, entry.id);
  if (!found) return std::unexpected("Coming soon on Windows: " + entry.name);
  model.spec = found->spec;
  model.files = found->files;
  return model;
}

std::expected<std::uint16_t, std::string> ready_bridge_server(const BridgeModel& model,
                                                              const bridge::ProgressSink& progress) {
  const auto device = bridge::ensure_python_env(model.paths, *model.spec, progress);
  if (!device) return std::unexpected(device.error());
  // The server is started in CPU mode exactly when the environment reported the CPU device.
  return bridge::ensure_bridge_server(model.paths, *model.spec, *device == bridge::TorchDevice::cpu, progress);
}

std::string bridge_address(std::uint16_t port, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

}  // namespace app
