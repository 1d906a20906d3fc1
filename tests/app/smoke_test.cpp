// The smoke test end to end: the real executable on the tiny model.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/wav.h"
#include "tests/support/run_process.h"

namespace {
namespace fs = std::filesystem;
using test_support::run_process;

// Paths to the built program and the tiny Kokoro model folder, taken from the VOSSEL_EXE and
// VOSSEL_TINY_KOKORO_DIR macros.
const fs::path kExe = VOSSEL_EXE;
const std::string kTiny = VOSSEL_TINY_KOKORO_DIR;

class SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vossel-smoke-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real program as "<exe> --smoke <args>" with VOSSEL_KOKORO_DIR set to kokoro, the tiny
  // model unless a case passes another folder.
  test_support::ProcessResult smoke(std::vector<std::string> args, std::optional<std::string> kokoro = kTiny) {
    args.insert(args.begin(), {kExe.string(), "--smoke"});
    return run_process(args, {{"VOSSEL_KOKORO_DIR", kokoro}});
  }
  std::string out(std::string_view name) const { return (dir_ / name).string(); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Lists the output folder so a case can check that nothing at all was written.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// The report must be exactly one line: rms and peak both 0.1200, seconds with two decimals.
// load_ms cannot exceed total_ms, since loading is part of the total. The same line is also
// written to out.wav.txt, and the clip must pass core::validate_clip with the given thresholds at
// 24000 Hz.
TEST_F(SmokeTest, DefaultSentenceWritesClipAndReport) {
  const auto result = smoke({out("out.wav")});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::regex line(fmt::format(
      R"(ok model_dir={} voice=af_bella sample_rate=24000 seconds=\d+\.\d\d rms=0\.1200 peak=0\.1200 load_ms=(\d+) total_ms=(\d+)\n)",
      kTiny));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.out, match, line)) << result.out;
  EXPECT_LE(std::stoul(match[1]), std::stoul(match[2]));
  EXPECT_EQ(read(out("out.wav.txt")), result.out);

  const std::string wav = read(out("out.wav"));
  const auto stats = core::validate_clip(std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()), 0.5f, 0.01f);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sample_rate, 24000u);
}

// Options may come before or after the output path; with --voice given twice the later value,
// em_santa, is used.
TEST_F(SmokeTest, OptionsInAnyOrderLastValueWins) {
  auto result = smoke({"--voice", "af_sky", out("a.wav"), "--voice", "em_santa"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(" voice=em_santa "), std::string::npos) << result.out;

  // "--text --voice" speaks the word "--voice": far shorter than the default sentence.
  result = smoke({"--text", "--voice", out("b.wav")});
  // The clip spoken for "--voice" is too short, so the check fails with exit 1, yet the clip file
  // is kept.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("failed clip is 0.")) << result.out;
  EXPECT_TRUE(fs::exists(out("b.wav"))) << "a clip that fails the check stays written";

  // The working folder is switched so the relative output path "-x" lands in dir_, and it is
  // restored at once so later tests are unaffected. A single-dash word is taken as the output
  // path, and an unknown voice still gives exit 0.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  result = smoke({"-x", "--voice", "not_a_voice"});
  fs::current_path(before);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(" voice=not_a_voice "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "-x"));
  EXPECT_TRUE(fs::exists(dir_ / "-x.txt"));
}

// Each case must exit 2 with one line on stderr, nothing on stdout and no file in dir_, neither
// clip nor report. The text limit is checked even when no output path is given. Invalid UTF-8 is
// echoed with the bytes EF BF BD in place of the bad byte.
TEST_F(SmokeTest, ArgumentErrorsExitTwoAndWriteNothing) {
  const std::string long_text(1501, 'a');
  const struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "usage: --smoke out.wav [--text T] [--voice V]"},
      {{out("o.wav"), "--text"}, "--text needs a value"},
      {{out("o.wav"), "--voice"}, "--voice needs a value"},
      {{out("o.wav"), out("p.wav")}, "unknown argument "},
      {{"--speed", out("o.wav")}, "unknown argument --speed"},
      {{"--text=hello", out("o.wav")}, "unknown argument --text=hello"},
      {{"--text", long_text, out("o.wav")}, "--text is limited to 1500 characters"},
      {{"--text", long_text}, "--text is limited to 1500 characters"},
      {{"--text", "caf\xE9", out("o.wav")}, "argument is not valid UTF-8 text: caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = smoke(c.args);
    EXPECT_EQ(result.exit_code, 2);
    std::string expected = c.message;
    // This message ends with a runtime path, so it is completed here rather than in the table.
    if (expected == "unknown argument ") expected += out("p.wav");
    EXPECT_EQ(result.err, expected + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(files().empty());
  }
}

// When the given model folder is missing or incomplete, the message lists it first and then the
// two fallback folders beside the executable. Whitespace-only text is its own failure. Every case
// exits 1, prints the failed line, writes no clip, but leaves the same line in the .txt report.
TEST_F(SmokeTest, FailedStepsExitOneWithReport) {
  const fs::path bin = kExe.parent_path();
  const fs::path incomplete = dir_ / "incomplete";
  fs::create_directories(incomplete);
  // The smoke test's base folder is the executable's: its two folders are named once.
  const std::string looked_in =
      fmt::format("{}; {}", (bin / "kokoro").string(), (bin / "resources" / "kokoro").string());
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> kokoro;
    std::string line;
  } cases[] = {
      {"missing folder", {out("a.wav")}, (dir_ / "missing").string(),
       fmt::format("failed The Kokoro model was not found. Reinstall Vossel. Looked in: {}; {}",
                   (dir_ / "missing").string(), looked_in)},
      {"incomplete folder", {out("b.wav")}, incomplete.string(),
       fmt::format("failed The Kokoro model was not found. Reinstall Vossel. Looked in: {}; {}",
                   incomplete.string(), looked_in)},
      {"blank text", {"--text", " \t ", out("c.wav")}, kTiny, "failed Type some text to generate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = smoke(c.args, c.kokoro);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.line + "\n");
    // In every case the output path is the last argument.
    const fs::path wav = c.args.back();
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(read(wav.string() + ".txt"), c.line + "\n");
  }
}

// `--smoke /dev/null` run as root must not turn the system's device node into a file.
TEST_F(SmokeTest, OutputThatIsNoRegularFileIsLeftAlone) {
  ASSERT_EQ(::mkfifo(out("pipe.wav").c_str(), 0600), 0);
  std::vector<std::string> targets = {out("pipe.wav")};
  // Making a device node needs privilege; without it that case is skipped with the reason printed,
  // and only the FIFO is checked.
  if (::mknod(out("null.wav").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
    targets.push_back(out("null.wav"));
  } else {
    std::fprintf(stderr, "device node case skipped (needs root): %s\n", std::strerror(errno));
  }
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto type = fs::symlink_status(target).type();
    const auto result = smoke({target});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, fmt::format("failed could not write {}: the target exists and is not a regular file\n", target));
    // symlink_status does not follow links, so this proves the node itself kept its type, with
    // nothing created in its place.
    EXPECT_EQ(fs::symlink_status(target).type(), type);
  }
}

// 1500 two-byte characters, 3000 bytes, are accepted, so the limit counts characters; 1501
// single-byte characters were rejected above.
TEST_F(SmokeTest, TextLimitCountsCharactersNotBytes) {
  std::string accented;
  for (int i = 0; i < 1500; ++i) accented += "\xC3\xA9";  // é, two bytes each
  const auto result = smoke({"--text", accented, out("e.wav")});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(smoke({"--text", std::string(1500, 'a'), out("f.wav")}).exit_code, 0);
}

// Only the exact lowercase --smoke selects the smoke test. With both display variables removed the
// windowed branch cannot start, so the exit is non-zero and no clip appears.
TEST_F(SmokeTest, OtherFirstArgumentsDoNotRunTheSmokeTest) {
  // "--SMOKE" takes the windowed branch, which writes no clip.
  const auto result = run_process({kExe.string(), "--SMOKE", out("g.wav")},
                                  {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_FALSE(fs::exists(out("g.wav")));
}

// The window's code is a library beside the speech library; without it the smoke test still runs
// and the window says what is missing.
TEST_F(SmokeTest, WindowLibraryMissingEndsWith101AndSmokeStillRuns) {
  // The copied program sits in a private bin/ whose lib/ holds only links to the two speech
  // libraries, so libvossel-window.so cannot be found. The windowed start exits 101 naming it,
  // while --smoke still passes without it.
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "lib");
  fs::copy_file(kExe, dir_ / "bin" / "vossel");
  for (const char* name : {"libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
    fs::create_symlink(kExe.parent_path() / ".." / "lib" / name, dir_ / "lib" / name);
  }
  const std::string exe = (dir_ / "bin" / "vossel").string();
  const auto window = run_process({exe}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(window.exit_code, 101);
  EXPECT_TRUE(window.err.starts_with("error while starting Vossel: the window library could not be loaded: ") &&
              window.err.find("libvossel-window.so") != std::string::npos)
      << window.err;

  const auto smoke_run = run_process({exe, "--smoke", out("h.wav")}, {{"VOSSEL_KOKORO_DIR", kTiny}});
  EXPECT_EQ(smoke_run.exit_code, 0) << smoke_run.out << smoke_run.err;
}

// The speech library is opened at the first engine load, from beside the program or its ../lib:
// a copy of the program starts whatever lib/ holds, and a missing or broken library is a failed
// smoke test with the reason, never a loader error or a crash.
TEST_F(SmokeTest, SpeechLibraryIsOpenedAtTheFirstLoadAndItsFaultsAreMessages) {
  // The built lib/ folder, one level above the program's folder.
  const fs::path built_lib = kExe.parent_path() / ".." / "lib";
  const auto link = [&](const char* name, const fs::path& folder, const char* as = nullptr) {
    fs::create_symlink(built_lib / name, folder / (as ? as : name));
  };
  const std::string prefix = "failed The Kokoro engine failed: the speech library could not be loaded: ";
  struct Case {
    const char* name;
    std::function<void(const fs::path& bin, const fs::path& lib)> arrange;
    std::string reason;  // empty: the run passes
  };
  // Both layouts without a reason must pass. The failures are: no library at all; a text file
  // under the library's name; onnxruntime linked under sherpa's name, which lacks
  // SherpaOnnxCreateOfflineTts; and a real sherpa copy with no onnxruntime beside it.
  const Case cases[] = {
      {"in lib", [&](auto&, auto& lib) { link("libsherpa-onnx-c-api.so", lib); link("libonnxruntime.so", lib); }, ""},
      {"beside the program", [&](auto& bin, auto&) { link("libsherpa-onnx-c-api.so", bin); link("libonnxruntime.so", bin); }, ""},
      {"missing", [](auto&, auto&) {}, "libsherpa-onnx-c-api.so: cannot open shared object file"},
      {"not a library", [](auto&, auto& lib) { std::ofstream(lib / "libsherpa-onnx-c-api.so") << "text"; },
       "/lib/libsherpa-onnx-c-api.so: file too short"},
      {"another library", [&](auto&, auto& lib) { link("libonnxruntime.so", lib, "libsherpa-onnx-c-api.so"); },
       "undefined symbol: SherpaOnnxCreateOfflineTts"},
      {"onnxruntime missing", [&](auto&, auto& lib) { fs::copy_file(built_lib / "libsherpa-onnx-c-api.so", lib / "libsherpa-onnx-c-api.so"); },
       "libonnxruntime.so: cannot open shared object file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / "install";
    // The install tree is rebuilt from nothing for each case, so files from the previous case
    // cannot change the outcome.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    fs::copy_file(kExe, root / "bin" / "vossel");
    c.arrange(root / "bin", root / "lib");
    const auto result = run_process({(root / "bin" / "vossel").string(), "--smoke", out("i.wav")},
                                    {{"VOSSEL_KOKORO_DIR", kTiny}, {"LD_LIBRARY_PATH", std::nullopt}});
    if (c.reason.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      continue;
    }
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_TRUE(result.out.starts_with(prefix)) << result.out;
    EXPECT_NE(result.out.find(c.reason), std::string::npos) << result.out;
    // The loader's reason sits between the fixed prefix and this fixed ending, which names both
    // install folders in order.
    EXPECT_TRUE(result.out.ends_with(fmt::format(". Reinstall Vossel. Looked in: {}; {}; the system's library folders\n",
                                                 (root / "bin").string(), (root / "lib").string())))
        << result.out;
  }

  // The window library needs no speech library to load: without a display it gets as far as
  // the display.
  const fs::path root = dir_ / "install";
  // lib/ is emptied and holds only the window library, so the windowed start cannot reach the
  // speech library. It still fails at the display with exit 101, which shows it does not need the
  // speech library to get that far.
  fs::remove_all(root / "lib");
  fs::create_directories(root / "lib");
  link("libvossel-window.so", root / "lib");
  const auto window = run_process({(root / "bin" / "vossel").string()},
                                  {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"LD_LIBRARY_PATH", std::nullopt}});
  EXPECT_EQ(window.exit_code, 101);
  EXPECT_EQ(window.err, "error while starting Vossel: cannot open the display (is DISPLAY set?)\n");
}

}  // namespace
