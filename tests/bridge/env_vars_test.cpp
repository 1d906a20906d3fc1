#include "bridge/env_vars.h"

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs expected_pairs(const std::string& device) {
  return {
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"HF_HOME", "/data dir/downloads/huggingface"},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
      {"HF_HUB_DISABLE_XET", "1"},
      {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
      {"TOKENIZERS_PARALLELISM", "false"},
      {"VOSSEL_TORCH_DEVICE", device},
      {"BREEZE_SRC", "/opt/vossel/bridges/vendor/breeze-tts"},
      {"VOSSEL_SPARKTTS_SRC", "/opt/vossel/bridges/vendor/spark-tts"},
  };
}

TEST(BridgeEnvVars, TenPairsInOrderOnlyTheDeviceVaries) {
  const bridge::BridgePaths paths{"/data dir", "/opt/vossel/bridges"};
  EXPECT_EQ(bridge::bridge_env_vars(paths, true), expected_pairs("cpu"));
  EXPECT_EQ(bridge::bridge_env_vars(paths, false), expected_pairs("cuda"));
}

TEST(BridgeEnvVars, PathsThatAreNotTextGetReplacementCharacters) {
  const bridge::BridgePaths paths{"/d\xff", "b"};
  const auto pairs = bridge::bridge_env_vars(paths, true);
  EXPECT_EQ(pairs[2].second, "/d\xEF\xBF\xBD/downloads/huggingface");
  EXPECT_EQ(pairs[8].second, "b/vendor/breeze-tts");
}

}  // namespace
