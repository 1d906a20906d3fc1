/*
 * Reports, for each catalogue entry, a state and an optional detail drawn from its runtime, the
 * manifest and the installed registry. It adds the GPU probe's name and device and serialises the
 * result to compact JSON. The command runs this through spawn_command_task.
 */
#include "app/models_overview.h"

#include <fmt/format.h>

#include "app/state.h"
#include "app/tasks.h"
#include "bridge/gpu.h"
#include "bridge/manifest.h"
#include "bridge/paths.h"
#include "bridge/registry.h"
#include "core/catalog.h"
#include "core/json.h"

namespace app {
namespace {

// The catalogue's texts live as long as the process: the statuses refer to them.
const std::vector<core::CatalogEntry>& catalog() {
  static const auto entries = core::model_catalog();
  return entries;
}

// An empty windowsNote gives a null detail rather than "".
std::optional<std::string> detail_of(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

ModelsOverview run_models_overview(const AppState& state) {
  const auto paths = bridge::bridge_paths(state.data_dir, state.resource_dir);
  const auto manifest = bridge::load_manifest(paths.bridges_dir / "manifest.json");
  const auto installed = bridge::load_installed_models(paths.data_dir);
  const bridge::GpuProbe& probe = bridge::probe_gpu();

  ModelsOverview overview;
  for (const auto& entry : catalog()) {
    // Each status starts as comingSoon with the entry's note as its detail; the bundled case
    // changes only the state, so a bundled entry with a note still carries it.
    ModelStatus status{entry.id, "comingSoon", detail_of(entry.windowsNote)};
    switch (entry.runtime) {
      case core::ModelRuntime::bundled: status.state = "bundled"; break;
      case core::ModelRuntime::coming_soon: break;
      case core::ModelRuntime::python_bridge: {
        // The runner counts as present only when the manifest loaded, the entry names a bridge and
        // find_model_files finds the id; otherwise the entry stays comingSoon with the
        // missing-runner detail.
        const bool runner = manifest && entry.bridge && bridge::find_model_files(*manifest, *entry.bridge, entry.id);
        if (!runner) {
          status.detail = "Coming soon on Windows: the model runner is missing from this install.";
        } else {
          // With a runner present, the windowsNote detail is kept, and "ready" means only that the
          // registry lists the id.
          status.state = bridge::is_model_installed(installed, entry.id) ? "ready" : "notInstalled";
        }
        break;
      }
    }
    overview.models.push_back(std::move(status));
  }
  overview.gpuName = probe.gpuName;
  // Any probe that does not use the CPU is reported as "cuda".
  overview.device = probe.useCpu ? "cpu" : "cuda";
  return overview;
}

std::string models_overview_json(const ModelsOverview& overview) {
  using core::json::quote;
  std::string models;
  for (const auto& status : overview.models) {
    // A comma goes before every element except the first, and an empty list gives "models":[].
    if (!models.empty()) models += ',';
    models += fmt::format(R"({{"modelId":{},"state":{},"detail":{}}})", quote(status.modelId), quote(status.state),
                          status.detail ? quote(*status.detail) : "null");
  }
  return fmt::format(R"({{"device":{},"gpuName":{},"models":[{}]}})", quote(overview.device),
                     overview.gpuName ? quote(*overview.gpuName) : "null", models);
}

void models_overview_command_future(shell::Invoke call) {
  spawn_command_task(std::move(call), [](AppState& state) -> Outcome {
    return JsonReply{models_overview_json(run_models_overview(state))};
  });
}

}  // namespace app
