#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/text.h"

namespace app {
namespace fs = std::filesystem;
namespace {

constexpr const char* settings_file = "settings.json";
// Far above anything the program writes; a larger file counts as broken and is not read.
constexpr std::size_t settings_limit = 1 << 20;

// The local application data folder, when the environment names one.
std::optional<fs::path> local_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

fs::path temporary_dir() {
  std::error_code error;
  fs::path dir = fs::temp_directory_path(error);
  return error || dir.empty() ? fs::path("/tmp") : dir;
}

}  // namespace

fs::path resolve_data_dir() {
  if (const char* value = std::getenv("VOSSEL_DATA_DIR"); value != nullptr) return fs::path(value);
  if (auto local = local_data_dir()) return *local / "com.vossel.windows";
  return temporary_dir() / "vossel-windows-dev";
}

Settings load_settings(const fs::path& data_dir) {
  // Anything unreadable (missing, no access, not a regular file, too large) gives the defaults;
  // a FIFO or a device in its place is never opened for a blocking or endless read.
  const auto bytes = core::read_regular_file(data_dir / settings_file, settings_limit);
  if (!bytes) return Settings{};
  auto settings = core::json::from_text<Settings>(*bytes);
  // A speed beyond the f32 range reads as infinity, which no writer produces: a broken file.
  if (!settings || !std::isfinite(settings->speed)) return Settings{};
  return *settings;
}

std::string settings_text(const Settings& settings) {
  return "{\n  \"voice\": " + core::json::quote(settings.voice) +
         ",\n  \"speed\": " + core::json::format_f32(settings.speed) + "\n}";
}

std::expected<void, std::string> save_settings(const fs::path& data_dir, const Settings& settings) {
  // An empty data folder (VOSSEL_DATA_DIR set but empty) means the working folder.
  std::error_code error;
  if (!data_dir.empty()) fs::create_directories(data_dir, error);
  if (error) return std::unexpected(core::os_error_text(error.value()));
  return core::write_atomic(data_dir / settings_file, std::string_view(settings_text(settings)));
}

}  // namespace app
