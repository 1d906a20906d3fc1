/*
 * Checks bridge::bridge_env_vars, which turns BridgePaths and a CPU flag into the ordered
 * name/value pairs given to bridge processes. The checks cover the exact order and values, and
 * show that only VOSSEL_TORCH_DEVICE follows the flag. They also check that bytes in a path that
 * are not UTF-8 become U+FFFD, and that relative folders are made absolute against the current
 * directory, with a source folder under bridges/vendor preferred over the data folder's.
 */
#include "bridge/env_vars.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The space in the data folder shows paths are passed through without quoting or splitting.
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
      {"BREEZE_SRC", "/data dir/sources/breeze-tts"},
      {"VOSSEL_SPARKTTS_SRC", "/data dir/sources/spark-tts"},
  };
}

TEST(BridgeEnvVars, TenPairsInOrderOnlyTheDeviceVaries) {
  const bridge::BridgePaths paths{"/data dir", "/nonexistent/vossel/bridges"};
  EXPECT_EQ(bridge::bridge_env_vars(paths, true), expected_pairs("cpu"));
  EXPECT_EQ(bridge::bridge_env_vars(paths, false), expected_pairs("cuda"));
}

TEST(BridgeEnvVars, PathsThatAreNotTextGetReplacementCharacters) {
  // 0xFF is not valid UTF-8. It is replaced by EF BF BD, the UTF-8 form of U+FFFD.
  const bridge::BridgePaths paths{"/d\xff", "/b"};
  const auto pairs = bridge::bridge_env_vars(paths, true);
  EXPECT_EQ(pairs[2].second, "/d\xEF\xBF\xBD/downloads/huggingface");
  EXPECT_EQ(pairs[8].second, "/d\xEF\xBF\xBD/sources/breeze-tts");
}

// The servers run in envs/<id>: relative folders would put the weights inside the environment.
// A source folder shipped in the bridges folder wins over the data folder's.
TEST(BridgeEnvVars, FoldersAreAbsoluteAndShippedSourcesWin) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "app" / "bridges" / "vendor" / "spark-tts");
  const fs::path before = fs::current_path();
  // Changing into the temporary folder makes "data" and "app/bridges" resolve there. The previous
  // directory is restored before the checks.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const auto pairs = bridge::bridge_env_vars({"data", "app/bridges"}, true);
  fs::current_path(before);
  // Expected paths are built from the canonical form of the temporary folder.
  const fs::path root = fs::canonical(dir.path());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(pairs[2], Pair("HF_HOME", (root / "data/downloads/huggingface").string()));
  EXPECT_EQ(pairs[8], Pair("BREEZE_SRC", (root / "data/sources/breeze-tts").string()));
  // spark-tts exists under app/bridges/vendor, so it wins; breeze-tts does not, so it falls back
  // to data/sources.
  EXPECT_EQ(pairs[9], Pair("VOSSEL_SPARKTTS_SRC", (root / "app/bridges/vendor/spark-tts").string()));
}

}  // namespace
