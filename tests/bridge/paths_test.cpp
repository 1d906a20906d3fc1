/*
 * Checks how bridge_paths and find_bridges_dir pick the bridges folder, and how the log helpers
 * name, open and read back bridge logs. VOSSEL_BRIDGES_DIR, when set, is taken exactly as given.
 * Otherwise the resource folder, then the executable's folder, wins if it holds a manifest.json
 * that resolves to a regular file, and a relative "bridges" is the last resort. Logs live under
 * logs/ in the given folder; opening one creates its folders and empties it, and the tail is read
 * back as trimmed text.
 */
#include "bridge/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(BridgePaths, VariableIsUsedUnchanged) {
  TempDir dir;
  write_file(dir.path() / "res" / "bridges" / "manifest.json", "{}");
  // Includes a missing folder, an empty one, an empty string and a relative path: none is checked
  // or replaced, even though a manifest exists under res.
  for (const std::string& value : std::vector<std::string>{"/no/such/folder", (dir.path() / "empty").string(), "", "rel"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("VOSSEL_BRIDGES_DIR", value);
    const auto paths = bridge::bridge_paths("/data", dir.path() / "res");
    EXPECT_EQ(paths.data_dir, fs::path("/data"));
    EXPECT_EQ(paths.bridges_dir, fs::path(value));
  }
}

TEST(BridgePaths, FirstCandidateWithAManifestFileWins) {
  TempDir dir;
  const fs::path res = dir.path() / "res";
  const fs::path exe = dir.path() / "exe";
  const struct {
    const char* name;
    bool res_file, res_folder, exe_file;
    std::optional<fs::path> res_dir;
    fs::path expected;
  } cases[] = {
      {"both hold a manifest: the resource folder's", true, false, true, res, res / "bridges"},
      {"only the executable's", false, false, true, res, exe / "bridges"},
      {"a folder named manifest.json does not count", false, true, true, res, exe / "bridges"},
      {"no resource folder", true, false, true, std::nullopt, exe / "bridges"},
      {"neither", false, true, false, res, "bridges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(res);
    fs::remove_all(exe);
    fs::create_directories(res / "bridges");
    fs::create_directories(exe / "bridges");
    if (c.res_file) write_file(res / "bridges" / "manifest.json", "{}");
    if (c.res_folder) fs::create_directories(res / "bridges" / "manifest.json");
    if (c.exe_file) write_file(exe / "bridges" / "manifest.json", "{}");
    EXPECT_EQ(bridge::find_bridges_dir(c.res_dir, exe), c.expected);
  }
  // With neither folder known, the relative "bridges" is the answer.
  EXPECT_EQ(bridge::find_bridges_dir(std::nullopt, std::nullopt), fs::path("bridges"));
  // A link to a manifest counts; a dangling one does not.
  fs::remove_all(res);
  fs::create_directories(res / "bridges");
  // The link's target does not exist yet, so the dangling link is skipped; once the target is
  // written, the same link makes res win.
  fs::create_symlink(exe / "bridges" / "manifest.json", res / "bridges" / "manifest.json");
  EXPECT_EQ(bridge::find_bridges_dir(res, std::nullopt), fs::path("bridges"));
  write_file(exe / "bridges" / "manifest.json", "{}");
  EXPECT_EQ(bridge::find_bridges_dir(res, std::nullopt), res / "bridges");
}

TEST(BridgeLog, PathIsInTheLogsFolderAndNothingIsCreated) {
  TempDir dir;
  EXPECT_EQ(bridge::bridge_log_path(dir.path(), "qwen3-setup"), dir.path() / "logs" / "qwen3-setup.log");
  EXPECT_EQ(bridge::bridge_log_path(dir.path(), "qwen3"), dir.path() / "logs" / "qwen3.log");
  // bridge_log_path only computes the path, so the logs folder must not appear.
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

TEST(BridgeLog, OpenCreatesTheFoldersAndEmptiesTheFile) {
  TempDir dir;
  const fs::path log = bridge::bridge_log_path(dir.path() / "a" / "b", "chatterbox");
  {
    // The inner scope closes the first descriptor before the second open, which must empty the
    // file so the longer first text is gone.
    auto fd = bridge::open_bridge_log(log);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ASSERT_TRUE(core::write_all(fd->get(), "first run, a long line\n").has_value());
  }
  auto fd = bridge::open_bridge_log(log);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  ASSERT_TRUE(core::write_all(fd->get(), "second\n").has_value());
  // Readable while the writer still holds it open.
  EXPECT_EQ(test_support::read_file(log), "second\n");
  // The tail drops the final newline.
  EXPECT_EQ(bridge::bridge_log_tail(log), "second");
}

TEST(BridgeLog, OpenFailuresNameThePath) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // When the parent is a regular file, the error names the folder that could not be created, with
  // error 20.
  const auto below_file = bridge::open_bridge_log(dir.path() / "file" / "logs" / "x.log");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(),
            "Could not create " + (dir.path() / "file" / "logs").string() + ": Not a directory (os error 20)");
  fs::create_directories(dir.path() / "logs" / "x.log");
  const auto folder = bridge::open_bridge_log(dir.path() / "logs" / "x.log");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Could not open " + (dir.path() / "logs" / "x.log").string() + ": Is a directory (os error 21)");
}

TEST(BridgeLog, TailIsTheLastCharactersTrimmed) {
  std::string two_thousand;
  for (int i = 0; i < 1999; ++i) two_thousand += static_cast<char>('a' + i % 26);
  two_thousand += '\n';
  // Mixed widths show the tail counts characters: 1,600 in all, of which the last 1,500 start at
  // index 100.
  std::string wide, wide_tail;  // 1,600 characters of two, three and four bytes; the last 1,500
  for (int i = 0; i < 1600; ++i) {
    const char* c = i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
    wide += c;
    if (i >= 100) wide_tail += c;
  }
  const struct {
    const char* name;
    std::optional<std::string> content;
    std::string expected;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"short, trimmed", " \n\tTraceback: boom \r\n\xE3\x80\x80", "Traceback: boom"},
      {"cut before trim", two_thousand, two_thousand.substr(500, 1499)},
      {"counted in characters", wide, wide_tail},
      {"cut leaves white space at the start", std::string(10, 'x') + std::string(500, ' ') + std::string(1000, 'y'),
       std::string(1000, 'y')},
      {"one invalid byte near the start", "\xFF" + std::string(3000, 'z'), ""},
      {"overlong encoding", "ok \xC0\xAF ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "x.log";
    if (c.content) write_file(log, *c.content);
    EXPECT_EQ(bridge::bridge_log_tail(log), c.expected);
  }
}

}  // namespace
