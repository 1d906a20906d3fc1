/*
 * Tests for finding the data folder from the environment and for reading and writing the settings
 * file. Each table case either sets the environment through a ScopedEnv or writes a settings.json
 * into a fresh TempDir, then checks the result. Reading is strict: any flaw in the file gives both
 * defaults, voice af_bella and speed 1.0, never one key kept and the other reset. Writing is
 * checked against settings_text's pretty form. The read-back test expects every float to come back
 * exactly equal.
 */
#include "app/settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Order of precedence traced by the table: VOSSEL_DATA_DIR as given, even when empty or relative.
// Then an absolute XDG_DATA_HOME plus com.vossel.windows; a relative one is passed over. Then
// HOME/.local/share/com.vossel.windows, then TMPDIR/vossel-windows-dev, and finally
// /tmp/vossel-windows-dev.
TEST(DataDir, FollowsTheEnvironment) {
  const struct {
    const char* name;
    std::optional<std::string> data_dir, xdg, home, tmpdir;
    std::string expected;
  } cases[] = {
      {"explicit folder, unchanged and not created", "/nowhere/vossel data", "/x", "/h", "/t", "/nowhere/vossel data"},
      {"explicit but empty", "", "/x", "/h", "/t", ""},
      {"relative explicit folder", "rel/dir", std::nullopt, "/h", "/t", "rel/dir"},
      {"XDG data home", std::nullopt, "/xdg", "/h", "/t", "/xdg/com.vossel.windows"},
      {"relative XDG data home is ignored", std::nullopt, "xdg", "/h", "/t", "/h/.local/share/com.vossel.windows"},
      {"home only", std::nullopt, std::nullopt, "/h", "/t", "/h/.local/share/com.vossel.windows"},
      {"nothing: the temporary folder", std::nullopt, std::nullopt, std::nullopt, "/t", "/t/vossel-windows-dev"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/vossel-windows-dev"},
  };
  TempDir tmp;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir == "/t") {
      c.tmpdir = tmp.path().string();
      // Only the case that ends at the temporary folder has its expected path rewritten; the other
      // /t cases resolve through HOME or XDG and never reach TMPDIR.
      if (c.expected == "/t/vossel-windows-dev") c.expected = (tmp.path() / "vossel-windows-dev").string();
    }
    ScopedEnv env;
    env.set("VOSSEL_DATA_DIR", c.data_dir).set("XDG_DATA_HOME", c.xdg).set("HOME", c.home);
    // TMP, TEMP and TEMPDIR are given no value, so in these cases only TMPDIR can feed the
    // temporary-folder fallback.
    env.set("TMPDIR", c.tmpdir).set("TMP", std::nullopt).set("TEMP", std::nullopt).set("TEMPDIR", std::nullopt);
    EXPECT_EQ(app::resolve_data_dir(), fs::path(c.expected));
  }
  // Resolving must not create the folder: after the call the explicit path still does not exist.
  ScopedEnv env;
  env.set("VOSSEL_DATA_DIR", "/nowhere/vossel data");
  app::resolve_data_dir();
  EXPECT_FALSE(fs::exists("/nowhere/vossel data"));
}

// The strict cases are duplicate keys, a wrong type or null, trailing text or a second object, a
// byte-order mark, invalid UTF-8 even in a skipped value, comments and a speed beyond float range.
// Each gives both defaults. The positional array form, an unknown voice and speed 9 are accepted
// as read. 1E-400 underflows to 0.0 rather than failing.
TEST(Settings, ReadsTheFileOrBothDefaults) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string voice;
    float speed;
  } cases[] = {
      {"no file", std::nullopt, "af_bella", 1.0f},
      {"empty file", "", "af_bella", 1.0f},
      {"white space only", " \n\t\r\n", "af_bella", 1.0f},
      {"both keys", R"({"voice":"am_adam","speed":1.25})", "am_adam", 1.25f},
      {"speed only", R"({"speed":1.5})", "af_bella", 1.5f},
      {"voice only", R"({"voice":"bf_emma"})", "bf_emma", 1.0f},
      {"integer speed", R"({"voice":"af_sky","speed":2})", "af_sky", 2.0f},
      {"other keys are skipped", R"({"theme":{"a":[1,null]},"voice":"af_sky","x":3,"speed":0.75})", "af_sky", 0.75f},
      {"line breaks and blanks after the object", "{\"voice\":\"af_sky\",\"speed\":1.1}\n\n  \r\n", "af_sky", 1.1f},
      {"escapes are decoded", R"({"voice":"af_\u0073ky"})", "af_sky", 1.0f},
      {"unknown voice kept as read", R"({"voice":"nobody","speed":9})", "nobody", 9.0f},
      {"voice twice", R"({"voice":"af_sky","voice":"af_sky","speed":1.5})", "af_bella", 1.0f},
      {"speed twice", R"({"speed":1.5,"voice":"af_sky","speed":1.5})", "af_bella", 1.0f},
      {"speed as a string", R"({"voice":"af_sky","speed":"1.2"})", "af_bella", 1.0f},
      {"voice null", R"({"voice":null,"speed":1.5})", "af_bella", 1.0f},
      {"trailing character", R"({"voice":"af_sky","speed":1.5}x)", "af_bella", 1.0f},
      {"second object", R"({"voice":"af_sky","speed":1.5}{})", "af_bella", 1.0f},
      {"byte-order mark", "\xEF\xBB\xBF{\"voice\":\"af_sky\",\"speed\":1.5}", "af_bella", 1.0f},
      {"invalid UTF-8 in the voice", "{\"voice\":\"af_\xFF\",\"speed\":1.5}", "af_bella", 1.0f},
      {"invalid UTF-8 in a skipped value", "{\"x\":\"\xC0\xAF\",\"voice\":\"af_sky\",\"speed\":1.5}", "af_bella", 1.0f},
      {"malformed skipped value", R"({"x":[1,],"voice":"af_sky","speed":1.5})", "af_bella", 1.0f},
      {"truncated", R"({"voice":"af_sky","speed":1.5)", "af_bella", 1.0f},
      {"comment", R"({"voice":"af_sky", /* c */ "speed":1.5})", "af_bella", 1.0f},
      {"not an object", R"("af_sky")", "af_bella", 1.0f},
      {"positional form", R"(["af_sky", 1.5])", "af_sky", 1.5f},
      {"speed beyond f32", R"({"voice":"af_sky","speed":1e39})", "af_bella", 1.0f},
      {"speed beyond f64", R"({"voice":"af_sky","speed":0.5E309})", "af_bella", 1.0f},
      {"negative speed beyond f64", R"({"voice":"af_sky","speed":-0.1E790322})", "af_bella", 1.0f},
      {"largest f32 speed", R"({"voice":"af_sky","speed":3.4028235e38})", "af_sky", 3.4028235e38f},
      {"speed too small for f64", R"({"voice":"af_sky","speed":1E-400})", "af_sky", 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_file(dir.path() / "settings.json", *c.file);
    const app::Settings got = app::load_settings(dir.path());
    EXPECT_EQ(got.voice, c.voice);
    // Exact float comparison: 1.1f in the table must equal the float the loader derives from the
    // decimal 1.1 in the file.
    EXPECT_EQ(got.speed, c.speed);
  }
}

// A directory where settings.json should be cannot be read as a file, and a data folder that does
// not exist reads as no file; both give the defaults.
TEST(Settings, UnreadableFileGivesDefaults) {
  TempDir dir;
  fs::create_directory(dir.path() / "settings.json");
  const app::Settings got = app::load_settings(dir.path());
  EXPECT_EQ(got.voice, "af_bella");
  EXPECT_EQ(got.speed, 1.0f);
  EXPECT_EQ(app::load_settings(dir.path() / "missing" / "deeper").voice, "af_bella");
}

// Only a regular file of at most 1 MiB is read; a FIFO or a link to an endless device is not waited
// on or read at all.
TEST(Settings, ReadsOnlyABoundedRegularFile) {
  const std::string object = R"({"voice":"af_sky","speed":1.5})";
  // object.size() is 30, so the padding is 1048546 blanks for a file of exactly 1048576 bytes and
  // 1048547 for one byte over. Trailing blanks are otherwise accepted, so only the size decides.
  const std::size_t limit = 1 << 20;
  const struct {
    const char* name;
    std::size_t padding;  // blanks after the object
    std::string voice;
  } sizes[] = {{"exactly 1 MiB", limit - object.size(), "af_sky"}, {"one byte more", limit - object.size() + 1, "af_bella"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "settings.json", object + std::string(c.padding, ' '));
    EXPECT_EQ(app::load_settings(dir.path()).voice, c.voice);
  }

  TempDir dir;
  // Opening a FIFO for reading blocks until a writer appears, so this call would hang if the
  // loader opened it.
  ASSERT_EQ(::mkfifo((dir.path() / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(app::load_settings(dir.path()).voice, "af_bella");
  fs::remove(dir.path() / "settings.json");
  fs::create_symlink("/dev/zero", dir.path() / "settings.json");
  EXPECT_EQ(app::load_settings(dir.path()).voice, "af_bella");
  write_file(dir.path() / "real.json", object);
  fs::remove(dir.path() / "settings.json");
  // The link is followed when it points at a regular file, so the check is on the target's type,
  // not on the link.
  fs::create_symlink(dir.path() / "real.json", dir.path() / "settings.json");
  EXPECT_EQ(app::load_settings(dir.path()).voice, "af_sky") << "a link to a regular file is read";
}

TEST(Settings, WritesThePrettyForm) {
  // The default speed prints as 1.0, not 1, with a two-space indent and no final newline. A quote,
  // backslash and newline in the voice are escaped; the UTF-8 bytes of é are written as they are.
  EXPECT_EQ(app::settings_text(app::Settings{}), "{\n  \"voice\": \"af_bella\",\n  \"speed\": 1.0\n}");
  EXPECT_EQ(app::settings_text({"v\"\\\n\xC3\xA9", 0.75f}),
            "{\n  \"voice\": \"v\\\"\\\\\\n\xC3\xA9\",\n  \"speed\": 0.75\n}");
  // 1.1f prints as 1.1, the short decimal that reads back to the same float, not its longer exact
  // expansion.
  EXPECT_EQ(app::settings_text({"af_sky", 1.1f}), "{\n  \"voice\": \"af_sky\",\n  \"speed\": 1.1\n}");
}

TEST(Settings, SaveCreatesTheFolderAndReadsBack) {
  TempDir dir;
  const fs::path data_dir = dir.path() / "a" / "b";
  // 1.3, 0.7 and 1.1 have no exact float form, so the read-back equality depends on the write
  // printing enough digits.
  for (const float speed : {1.0f, 1.25f, 0.5f, 2.0f, 1.3f, 0.7f, 1.1f}) {
    SCOPED_TRACE(speed);
    const app::Settings saved{"af_sky", speed};
    // The folders a/b do not exist before the first save; save_settings creates them.
    ASSERT_TRUE(app::save_settings(data_dir, saved).has_value());
    EXPECT_EQ(read_file(data_dir / "settings.json"), app::settings_text(saved));
    const app::Settings read = app::load_settings(data_dir);
    EXPECT_EQ(read.voice, "af_sky");
    EXPECT_EQ(read.speed, speed);
  }
  // Only the file itself is left behind: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);
}

TEST(Settings, SaveFailureIsTheSystemText) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // A path component is a regular file, so the folder cannot be made; the error is the system
  // message with its error number.
  const auto saved = app::save_settings(dir.path() / "file" / "data", app::Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

}  // namespace
