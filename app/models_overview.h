// The models overview: what each catalogue model can do on this machine right now.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace app {

struct AppState;

struct ModelStatus {
  std::string_view modelId;
  std::string_view state;  // "bundled", "ready", "notInstalled" or "comingSoon"
  std::optional<std::string> detail;
};

struct ModelsOverview {
  std::string_view device;  // "cuda" or "cpu"
  std::optional<std::string> gpuName;
  std::vector<ModelStatus> models;
};

ModelsOverview run_models_overview(const AppState& state);
std::string models_overview_json(const ModelsOverview& overview);
void models_overview_command_future(shell::Invoke call);

}  // namespace app
