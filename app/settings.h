// The data folder and the one preference file, settings.json, that remembers voice and speed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>

#include "core/json.h"

namespace app {

struct Settings {
  std::string voice = "af_bella";
  float speed = 1.0f;
};

// Either key may be missing and then keeps its default.
constexpr auto json_record(std::type_identity<Settings>) {
  return core::json::record("Settings", core::json::field("voice", &Settings::voice, core::json::defaulted),
                            core::json::field("speed", &Settings::speed, core::json::defaulted));
}

// VOSSEL_DATA_DIR when present (unchanged, even empty); else the local application data folder
// ($XDG_DATA_HOME when absolute, else $HOME/.local/share) joined with "com.vossel.windows"; else the
// temporary folder joined with "vossel-windows-dev". Touches nothing on disk.
std::filesystem::path resolve_data_dir();

// settings.json of the data folder; any fault at all (missing, unreadable, not a regular file,
// over 1 MiB, invalid, a speed that is not a finite f32) gives both defaults, never a mix.
Settings load_settings(const std::filesystem::path& data_dir);

// The file's exact text: pretty-printed, two-space indent, no line break after the closing brace.
std::string settings_text(const Settings& settings);

// Creates the data folder when missing and replaces settings.json atomically. The error is the
// system's text ("... (os error N)") of the failing step.
std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

}  // namespace app
