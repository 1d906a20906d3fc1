/*
 * Decides where the bridges folder is and how per-bridge log files are named, opened and read
 * back. bridge_paths prefers the environment variable, then asks find_bridges_dir to try the
 * resource folder before the executable folder. Logs are opened truncated, and their tail is read
 * as the last 1,500 code points, trimmed.
 */
#include "bridge/paths.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "bridge/io.h"
#include "core/fs.h"
#include "core/text.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {
// Counted in code points, not bytes.
constexpr std::size_t log_tail_length = 1500;
}

fs::path find_bridges_dir(const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& executable_dir) {
  // Order matters: a resource folder holding a manifest wins over the executable folder even when
  // both have one.
  for (const auto* base : {&resource_dir, &executable_dir}) {
    if (!*base) continue;
    const fs::path candidate = **base / "bridges";
    // A folder called manifest.json does not count, nor does an unreadable path.
    if (core::is_file(candidate / "manifest.json")) return candidate;
  }
  return "bridges";
}

BridgePaths bridge_paths(const fs::path& data_dir, const std::optional<fs::path>& resource_dir) {
  // The variable's value is used as given, with no check that the folder exists or holds a
  // manifest.
  if (const char* value = std::getenv("VOSSEL_BRIDGES_DIR"); value != nullptr) {
    return BridgePaths{data_dir, fs::path(value)};
  }
  return BridgePaths{data_dir, find_bridges_dir(resource_dir, core::executable_dir())};
}

fs::path bridge_log_path(const fs::path& data_dir, std::string_view name) {
  return data_dir / "logs" / (std::string(name) + ".log");
}

std::expected<core::UniqueFd, std::string> open_bridge_log(const fs::path& path) {
  // A bare file name has no parent, so no folder is created for it.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
      return std::unexpected(fmt::format("Could not create {}: {}", core::path_text(parent), core::os_error_text(error.value())));
    }
  }
  auto log = core::open_truncated(path);
  if (!log) return std::unexpected(fmt::format("Could not open {}: {}", core::path_text(path), log.error()));
  return log;
}

std::string bridge_log_tail(const fs::path& path) {
  const auto text = read_text_file(path);
  // Any read or encoding failure gives an empty tail rather than an error.
  if (!text) return {};
  // Trimming comes after the cut, so the result can be shorter than 1,500 code points.
  return std::string(core::trim_white_space(last_code_points(*text, log_tail_length)));
}

}  // namespace bridge
