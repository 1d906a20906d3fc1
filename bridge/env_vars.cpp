#include "bridge/env_vars.h"

#include "bridge/io.h"

namespace bridge {

std::vector<std::pair<std::string, std::string>> bridge_env_vars(const BridgePaths& paths, bool use_cpu) {
  return {
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"HF_HOME", path_text(paths.data_dir / "downloads" / "huggingface")},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
      {"HF_HUB_DISABLE_XET", "1"},
      {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
      {"TOKENIZERS_PARALLELISM", "false"},
      {"VOSSEL_TORCH_DEVICE", use_cpu ? "cpu" : "cuda"},
      {"BREEZE_SRC", path_text(paths.bridges_dir / "vendor" / "breeze-tts")},
      {"VOSSEL_SPARKTTS_SRC", path_text(paths.bridges_dir / "vendor" / "spark-tts")},
  };
}

}  // namespace bridge
