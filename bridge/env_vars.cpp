#include "bridge/env_vars.h"

#include <system_error>

#include "bridge/io.h"
#include "core/fs.h"

namespace bridge {
namespace fs = std::filesystem;
namespace {

// The processes run in envs/<id>, where a relative path would name a folder inside the
// environment, deleted with it.
fs::path absolute_path(const fs::path& path) {
  std::error_code error;
  fs::path full = fs::absolute(path, error);
  return error ? path : full;
}

// The shipped source folder when the bridges folder has one, otherwise the one that the first
// install fetches into the data folder.
fs::path source_dir(const BridgePaths& paths, std::string_view name) {
  const fs::path shipped = paths.bridges_dir / "vendor" / name;
  std::error_code error;
  if (fs::is_directory(shipped, error)) return absolute_path(shipped);
  return absolute_path(paths.data_dir / "sources" / name);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> bridge_env_vars(const BridgePaths& paths, bool use_cpu) {
  return {
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"HF_HOME", core::path_text(absolute_path(paths.data_dir / "downloads" / "huggingface"))},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
      {"HF_HUB_DISABLE_XET", "1"},
      {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
      {"TOKENIZERS_PARALLELISM", "false"},
      {"VOSSEL_TORCH_DEVICE", use_cpu ? "cpu" : "cuda"},
      {"BREEZE_SRC", core::path_text(source_dir(paths, "breeze-tts"))},
      {"VOSSEL_SPARKTTS_SRC", core::path_text(source_dir(paths, "spark-tts"))},
  };
}

}  // namespace bridge
