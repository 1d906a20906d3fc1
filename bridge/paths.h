// The two folders of bridge work, and the per-bridge log files.
//
// Data folder (writable, per user):   envs/<id>/ (bin/python, vossel-env.json), runtime/uv/,
//   runtime/python, runtime/cache, downloads/huggingface, logs/<id>-setup.log, logs/<id>.log,
//   bridges-installed.json, sources/<name> (model sources the bridges folder does not ship).
// Bridges folder (shipped, read only): manifest.json, each family's script, sources.json,
//   optionally vendor/breeze-tts and vendor/spark-tts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace bridge {

struct BridgePaths {
  std::filesystem::path data_dir;
  std::filesystem::path bridges_dir;
};

// `data_dir` is the application state's data folder; `resource_dir` the resource folder, absent
// when it cannot be resolved. VOSSEL_BRIDGES_DIR, when present, is the bridges folder unchanged;
// otherwise the first of resource_dir/bridges and <executable folder>/bridges that holds a regular
// file manifest.json; otherwise the relative path "bridges". Never fails.
BridgePaths bridge_paths(const std::filesystem::path& data_dir,
                         const std::optional<std::filesystem::path>& resource_dir);

// The candidate rule of `bridge_paths` without the environment variable, for any executable folder.
std::filesystem::path find_bridges_dir(const std::optional<std::filesystem::path>& resource_dir,
                                       const std::optional<std::filesystem::path>& executable_dir);

// data_dir/logs/<name>.log; creates nothing.
std::filesystem::path bridge_log_path(const std::filesystem::path& data_dir, std::string_view name);

// Creates the log's folder chain and opens the log empty for writing (never appending).
// Fails with "Could not create {folder}: {cause}" or "Could not open {file}: {cause}".
std::expected<core::UniqueFd, std::string> open_bridge_log(const std::filesystem::path& path);

// The last 1,500 characters of the log, trimmed; empty when the file is missing, unreadable or
// not entirely valid UTF-8.
std::string bridge_log_tail(const std::filesystem::path& path);

}  // namespace bridge
