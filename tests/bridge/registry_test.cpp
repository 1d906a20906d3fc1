/*
 * Checks the list of installed models kept in bridges-installed.json under a data directory: how
 * it is loaded, written, updated and saved. Loading is all-or-nothing, since any problem yields an
 * empty list, while writing produces one exact text. A save followed by a load therefore gives
 * back the same set. Tests work in temporary directories.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(Registry, ReadsValidFilesAndEverythingElseAsEmpty) {
  using Ids = std::set<std::string>;
  // A valid file gives its ids as a set, so order and repeats do not matter. Anything else,
  // including a byte-order mark, invalid UTF-8 anywhere, a repeated models key, a wrong type or
  // trailing text, gives an empty list rather than an error.
  const struct {
    const char* name;
    std::optional<std::string> file;
    Ids expected;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"written form", "{\n  \"models\": [\n    \"a\",\n    \"b\"\n  ]\n}", {"a", "b"}},
      {"any order, repeats count once", R"({"models":["b","a","a"]})", {"a", "b"}},
      {"other keys skipped", R"({"other":{"x":[1]},"models":["chatterbox-turbo"],"n":null})", {"chatterbox-turbo"}},
      {"white space anywhere", " {\r\n\t\"models\" :\n[ \"a\" ] } \n", {"a"}},
      {"positional", R"([["qwen3-base"]])", {"qwen3-base"}},
      {"empty list", R"({"models":[]})", {}},
      {"empty file", "", {}},
      {"models twice", R"({"models":["a"],"models":["b"]})", {}},
      {"models missing", R"({"other":["a"]})", {}},
      {"text after the root", R"({"models":["a"]}x)", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"models\":[\"a\"]}", {}},
      {"not UTF-8", "{\"models\":[\"a\xFF\"]}", {}},
      {"not UTF-8 outside the ids", "{\"x\":\"\xC3\",\"models\":[\"a\"]}", {}},
      {"element not a string", R"({"models":["a",1]})", {}},
      {"models not a list", R"({"models":"a"})", {}},
      {"root a string", R"("a")", {}},
      {"truncated", R"({"models":["a")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) test_support::write_file(dir.path() / "bridges-installed.json", *c.file);
    EXPECT_EQ(bridge::load_installed_models(dir.path()).models, c.expected);
  }
}

TEST(Registry, WritesTheExactText) {
  // Ids are written sorted by byte, so upper case comes before lower case and multi-byte text
  // comes last, with quotes and backslashes escaped. An empty list stays on one line.
  EXPECT_EQ(bridge::installed_models_text({}), "{\n  \"models\": []\n}");
  EXPECT_EQ(bridge::installed_models_text({{"qwen3-base"}}), "{\n  \"models\": [\n    \"qwen3-base\"\n  ]\n}");
  EXPECT_EQ(bridge::installed_models_text({{"b", "a", "Z", "\xC3\xA9\"\\"}}),
            "{\n  \"models\": [\n    \"Z\",\n    \"a\",\n    \"b\",\n    \"\xC3\xA9\\\"\\\\\"\n  ]\n}");
}

TEST(Registry, MarkSaveAndLoadRoundTrip) {
  TempDir dir;
  // This data directory does not exist yet: loading gives an empty list, and saving must create
  // the missing directories.
  const fs::path data_dir = dir.path() / "new" / "data";
  auto installed = bridge::load_installed_models(data_dir);
  EXPECT_FALSE(bridge::is_model_installed(installed, "b"));
  bridge::mark_model_installed(installed, "b");
  bridge::mark_model_installed(installed, "a");
  // Marking the same id twice keeps one entry.
  bridge::mark_model_installed(installed, "a");
  ASSERT_TRUE(bridge::save_installed_models(data_dir, installed).has_value());
  const fs::path file = data_dir / "bridges-installed.json";
  const std::string text = test_support::read_file(file);
  EXPECT_EQ(text, "{\n  \"models\": [\n    \"a\",\n    \"b\"\n  ]\n}");

  auto again = bridge::load_installed_models(data_dir);
  EXPECT_EQ(again.models, installed.models);
  // Marking an id already present and saving again must leave the same text and no other file in
  // the directory.
  bridge::mark_model_installed(again, "b");
  ASSERT_TRUE(bridge::save_installed_models(data_dir, again).has_value());
  EXPECT_EQ(test_support::read_file(file), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);

  EXPECT_TRUE(bridge::is_model_installed(again, "a"));
  // The lookup is exact, with no case folding or trimming.
  EXPECT_FALSE(bridge::is_model_installed(again, "A"));
  EXPECT_FALSE(bridge::is_model_installed(again, "a "));
  EXPECT_FALSE(bridge::is_model_installed(again, ""));
}

TEST(Registry, SaveFailuresAreTheSystemText) {
  // Saving below a regular file, or where a directory holds the file's name, fails with the
  // operating system's own text as the error.
  TempDir dir;
  test_support::write_file(dir.path() / "file", "x");
  const auto below_file = bridge::save_installed_models(dir.path() / "file" / "data", {{"a"}});
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
  fs::create_directories(dir.path() / "data" / "bridges-installed.json");
  const auto folder_in_place = bridge::save_installed_models(dir.path() / "data", {{"a"}});
  ASSERT_FALSE(folder_in_place.has_value());
  EXPECT_EQ(folder_in_place.error(), "Is a directory (os error 21)");
}

}  // namespace
