// The host's per-process state that the commands share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/breakable_lock.h"
#include "core/kokoro/engine.h"

namespace shell {
class App;
}

namespace app {

// The message of a command that finds the last clip's lock broken.
inline constexpr std::string_view audio_unavailable_message = "Audio is unavailable.";

struct AppState {
  AppState(std::filesystem::path data, std::optional<std::filesystem::path> resources)
      : data_dir(std::move(data)), resource_dir(std::move(resources)) {}

  const std::filesystem::path data_dir;
  const std::optional<std::filesystem::path> resource_dir;
  // The built-in engine, created on the first Kokoro request and then kept.
  core::BreakableLock<std::shared_ptr<core::KokoroEngine>> kokoro_engine;
  // The complete WAV file of the last generated clip.
  core::BreakableLock<std::optional<std::vector<std::uint8_t>>> last_wav;
};

// The setup hook: resolves the resource and data folders and registers the AppState. Never fails.
void setup_app_state(shell::App& app);

}  // namespace app
