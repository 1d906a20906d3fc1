// The page's commands through the real dispatcher, the real blocking pool and the real engine on
// the tiny model, answered through the shell's reply interface.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/generate.h"
#include "app/state.h"
#include "app/tasks.h"
#include "core/kokoro/sherpa_library.h"
#include "shell/testing.h"

// Counts engine creations: the engine's table entry is swapped for this one, which forwards.
static std::atomic<int> g_engine_creations{0};
// The real create function, saved once. counting_create forwards each call to it after raising the
// count.
static decltype(&SherpaOnnxCreateOfflineTts) g_real_create = nullptr;
static const SherpaOnnxOfflineTts* counting_create(const SherpaOnnxOfflineTtsConfig* config) {
  ++g_engine_creations;
  return g_real_create(config);
}

namespace {
namespace fs = std::filesystem;
using shell::testing::Answer;
using Json = nlohmann::ordered_json;

// Each test gets a data directory, a bridges directory and the tiny kokoro model under a
// per-process temporary root, plus a fresh App and its state.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name uses the process id, so separate test processes do not share a root.
    // TearDown removes the root after each test.
    root_ = fs::temp_directory_path() / fmt::format("vossel-commands-{}", ::getpid());
    fs::create_directories(root_ / "bridges");
    setenv("VOSSEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("VOSSEL_KOKORO_DIR", VOSSEL_TINY_KOKORO_DIR, 1);
    setenv("VOSSEL_BRIDGES_DIR", (root_ / "bridges").c_str(), 1);
    app_ = std::make_shared<shell::App>(root_ / "resources");
    app::setup_app_state(*app_);
    state_ = app_->state<app::AppState>();
  }
  void TearDown() override {
    // The App goes first so that no body is still writing under root_ while it is removed.
    app_.reset();
    fs::remove_all(root_);
  }

  // Waits for the answer. If none comes, it returns a reject_text placeholder so the caller's
  // checks fail instead of reading an empty optional.
  Answer call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    auto c = shell::testing::make_call(app_, command, std::move(args));
    EXPECT_TRUE(app::dispatch_command(std::move(c.invoke))) << command;
    auto answer = c.record->wait();
    EXPECT_TRUE(answer) << command << " was not answered";
    return answer.value_or(Answer{Answer::Kind::reject_text, "no answer", {}});
  }

  // Fields in extra are merged over the base request, adding keys such as referenceAudioPath or
  // overriding any of the four defaults.
  static nlohmann::json request(std::string model, std::string text, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"modelId", model}, {"text", text}, {"voice", "af_bella"}, {"speed", 1}};
    r.update(extra);
    return {{"request", r}};
  }

  // ordered_json keeps "code" before "message", so this dump matches the app's exact compact text.
  static void expect_error(const Answer& answer, const std::string& message) {
    EXPECT_EQ(answer.kind, Answer::Kind::reject_json);
    EXPECT_EQ(answer.text, Json({{"code", "error"}, {"message", message}}).dump());
  }

  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  std::shared_ptr<shell::App> app_;
  std::shared_ptr<app::AppState> state_;
};

// Names must match exactly in case and spacing. dispatch_command returns false for anything else
// and produces no answer.
TEST_F(CommandsTest, OnlyExactNamesAreHandled) {
  for (const char* name : {"App_info", "app_info ", "install", "", "GENERATE"}) {
    auto c = shell::testing::make_call(app_, name);
    EXPECT_FALSE(app::dispatch_command(std::move(c.invoke))) << name;
  }
}

TEST_F(CommandsTest, AppInfoShapeAndOrder) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "settings.json") << R"({"voice":"bf_emma","speed":1.25})";
  const auto answer = call("app_info");
  ASSERT_EQ(answer.kind, Answer::Kind::resolve_json);
  const auto info = Json::parse(answer.text);
  // Re-serialising the parsed value with ordered_json gives the same text only if the reply was
  // compact and its keys kept this order.
  EXPECT_EQ(info.dump(), answer.text) << "compact, in this key order";
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "voices", "models", "settings"}));
  EXPECT_EQ(info["version"], "0.1.0");
  // The page states its own version; it must be the program's.
  EXPECT_EQ(info["version"], Json::parse(std::ifstream(VOSSEL_PAGE_PACKAGE))["version"]);
  EXPECT_EQ(info["voices"].size(), 54u);
  EXPECT_EQ(info["voices"][2].dump(),
            R"j({"id":"af_bella","name":"Bella","languageCode":"en-US","languageName":"English (US)","gender":"female"})j");
  ASSERT_EQ(info["models"].size(), 9u);
  EXPECT_NE(answer.text.find(R"({"id":"kokoro","name":"Kokoro","description":"Fast, lightweight TTS with 54 built-in voices in 9 languages","downloadGb":null,"runtime":"bundled","bridge":null,"features":{"presetVoices":true,"referenceCloning":false,"requiresReferenceTranscript":false,"languageSelection":true,"styleInstruction":false,"voiceDesign":false,"speedControl":true},"windowsNote":"Included with Vossel. Works offline."})"),
            std::string::npos);
  EXPECT_NE(answer.text.find(R"("downloadGb":7.63,"runtime":"pythonBridge","bridge":"qwen3")"), std::string::npos);
  EXPECT_NE(answer.text.find(R"("downloadGb":11.0,"runtime":"comingSoon","bridge":null)"), std::string::npos);
  EXPECT_TRUE(answer.text.ends_with(R"("settings":{"voice":"bf_emma","speed":1.25}})"));

  // A speed stored as a string makes the whole settings file fall back to defaults: the voice goes
  // back to af_bella as well, not just the speed.
  std::ofstream(root_ / "data" / "settings.json") << R"({"voice":"bf_emma","speed":"1.2"})";
  EXPECT_TRUE(call("app_info").text.ends_with(R"("settings":{"voice":"af_bella","speed":1.0}})"));
}

TEST_F(CommandsTest, SavePreferencesClampsAndKeepsUnknownVoices) {
  const struct Case {
    nlohmann::json args;
    const char* stored;
  } cases[] = {
      {{{"voice", "af_sky"}, {"speed", 1.3}}, "{\n  \"voice\": \"af_sky\",\n  \"speed\": 1.3\n}"},
      {{{"voice", "nobody"}, {"speed", 3}}, "{\n  \"voice\": \"af_sky\",\n  \"speed\": 2.0\n}"},
      {{{"voice", "hf_omega"}, {"speed", 0.1}}, "{\n  \"voice\": \"hf_omega\",\n  \"speed\": 0.5\n}"},
      {{{"voice", "af_bella"}, {"speed", 1}}, "{\n  \"voice\": \"af_bella\",\n  \"speed\": 1.0\n}"},
      // Beyond float's range: clamped, never narrowed first.
      {{{"voice", "af_bella"}, {"speed", 1e300}}, "{\n  \"voice\": \"af_bella\",\n  \"speed\": 2.0\n}"},
      {{{"voice", "af_bella"}, {"speed", -1e300}}, "{\n  \"voice\": \"af_bella\",\n  \"speed\": 0.5\n}"},
  };
  // Each case writes over the previous one's file, so the "nobody" case shows an unknown voice
  // leaving af_sky from the case before. A speed of 3 is clamped to 2.0, 0.1 to 0.5, and whole
  // numbers are stored as 1.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = call("save_preferences", c.args);
    EXPECT_EQ(answer.kind, Answer::Kind::resolve_json);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(read(root_ / "data" / "settings.json"), c.stored);
  }
}

// Malformed arguments are rejected with the shell's plain-text messages rather than the app's JSON
// errors.
TEST_F(CommandsTest, ArgumentErrorsAreTheShellsTexts) {
  const struct Case {
    const char* command;
    nlohmann::json args;
    const char* text;
  } cases[] = {
      {"save_preferences", {{"voice", "af_sky"}, {"speed", "fast"}},
       R"(invalid args `speed` for command `save_preferences`: invalid type: string "fast", expected f32)"},
      {"save_preferences", {{"speed", 1}},
       "invalid args `voice` for command `save_preferences`: command save_preferences missing required key voice"},
      {"export_wav", {{"path", 5}}, "invalid args `path` for command `export_wav`: invalid type: integer `5`, expected a string"},
      {"generate", nlohmann::json::object(),
       "invalid args `request` for command `generate`: command generate missing required key request"},
      {"generate", {{"request", "kokoro"}},
       R"(invalid args `request` for command `generate`: invalid type: string "kokoro", expected struct GenerateRequest)"},
      {"generate", {{"request", {{"modelId", "kokoro"}, {"text", "x"}, {"voice", "af_bella"}}}},
       "invalid args `request` for command `generate`: missing field `speed`"},
      {"generate", {{"request", {{"text", "x"}, {"voice", "af_bella"}}}},
       "invalid args `request` for command `generate`: missing field `modelId`"},
      {"generate", {{"request", {{"modelId", "kokoro"}, {"text", nullptr}, {"voice", "v"}, {"speed", 1}}}},
       "invalid args `request` for command `generate`: invalid type: null, expected a string"},
      {"generate", {{"request", {{"modelId", "kokoro"}, {"text", "x"}, {"voice", "v"}, {"speed", "1"}}}},
       R"(invalid args `request` for command `generate`: invalid type: string "1", expected f32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, Answer::Kind::reject_text);
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_FALSE(fs::exists(root_ / "data" / "settings.json")) << "a refused call changes nothing";
}

// The data directory lies beneath a regular file, so creating it fails, and the OS text becomes
// the error message.
TEST_F(CommandsTest, SaveFailureIsTheSystemText) {
  std::ofstream(root_ / "file") << "x";
  // Set after the fixture's App already exists, so a second App is built to pick up the new
  // directory.
  setenv("VOSSEL_DATA_DIR", (root_ / "file" / "data").c_str(), 1);
  auto app = std::make_shared<shell::App>(root_);
  app::setup_app_state(*app);
  auto c = shell::testing::make_call(app, "save_preferences", {{"voice", "af_sky"}, {"speed", 1}});
  app::dispatch_command(std::move(c.invoke));
  expect_error(*c.record->wait(), "Not a directory (os error 20)");
}

// The order of checks: the model id must match exactly, then blank text is refused (U+3000 counts
// as blank), then availability on Windows, then the installed check. That is why fish-s2-pro with
// blank text gets the text message, not the coming-soon one.
TEST_F(CommandsTest, GenerateChecksInOrder) {
  const struct Case {
    const char* model;
    const char* text;
    const char* message;
  } cases[] = {
      {"Kokoro", "  ", "Unknown model."},
      {"kokoro ", "Hello", "Unknown model."},
      {"kokoro", " \t\n\u3000", "Type some text to generate."},
      {"fish-s2-pro", "  ", "Type some text to generate."},
      {"chatterbox", "  ", "Type some text to generate."},
      {"fish-s2-pro", "Hello",
       "Coming soon on Windows. The Mac runs it through the native s2.cpp engine, which has no tested Windows build yet."},
      {"chatterbox-turbo", "Hello", "Download Chatterbox Turbo first (Models, Download)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + std::string(" / ") + c.message);
    expect_error(call("generate", request(c.model, c.text)), c.message);
  }
  // No case stored a clip.
  EXPECT_FALSE(**state_->last_wav.lock());
}

TEST_F(CommandsTest, GenerateNulTextReachesTheEngine) {
  // U+0000 is not white space, so the command passes it to the engine, which removes it.
  expect_error(call("generate", request("kokoro", std::string("\0\0", 2))), "Type some text to generate.");
}

TEST_F(CommandsTest, KokoroClipIsKeptAndExported) {
  EXPECT_EQ(call("export_wav", {{"path", (root_ / "early.wav").string()}}).text,
            R"({"code":"error","message":"Generate audio first."})");

  const auto first = call("generate", request("kokoro", "Hello from the tests."));
  ASSERT_EQ(first.kind, Answer::Kind::resolve_bytes) << first.text;
  // More than the 44-byte header of a plain WAV file, so the clip holds audio data.
  ASSERT_GT(first.bytes.size(), 44u);
  EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.begin() + 4), "RIFF");
  EXPECT_EQ(**state_->last_wav.lock(), first.bytes);

  // A failed request leaves the clip in place.
  expect_error(call("generate", request("kokoro", "   ")), "Type some text to generate.");
  // "plain" and "sub/dir/clip" get ".wav" appended, with "sub/dir" created along the way.
  // "song.mp3" and "dot." are kept as given, while ".wav" alone becomes ".wav.wav".
  const std::pair<std::string, std::string> exports[] = {
      {"plain", "plain.wav"}, {"song.mp3", "song.mp3"}, {"dot.", "dot."}, {".wav", ".wav.wav"},
      {"sub/dir/clip", "sub/dir/clip.wav"}};
  for (const auto& [given, written] : exports) {
    SCOPED_TRACE(given);
    const auto answer = call("export_wav", {{"path", (root_ / "out" / given).string()}});
    EXPECT_EQ(answer.text, "null");
    const std::string bytes = read(root_ / "out" / written);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), first.bytes);
  }

  // A directory at the target path makes the write fail with the OS text.
  fs::create_directories(root_ / "taken.wav");
  expect_error(call("export_wav", {{"path", (root_ / "taken.wav").string()}}),
               "Could not save the WAV: Is a directory (os error 21)");
}

// A path from the page that the system would read cut short, or that names no regular file, is
// refused before anything is written.
TEST_F(CommandsTest, ExportRefusesPathsThatReachOtherFiles) {
  ASSERT_EQ(call("generate", request("kokoro", "Hello.")).kind, Answer::Kind::resolve_bytes);
  std::ofstream(root_ / "victim.txt") << "keep me";
  // A FIFO exists at the target and must not be opened for writing.
  ASSERT_EQ(::mkfifo((root_ / "pipe.wav").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {(root_ / "victim.txt").string() + std::string("\0.wav", 5),
       "Could not save the WAV: the path contains a NUL character"},
      {(root_ / "pipe.wav").string(), "Could not save the WAV: the target exists and is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(call("export_wav", {{"path", c.path}}), c.message);
  }
  // Both refusals left the existing files exactly as they were.
  EXPECT_EQ(read(root_ / "victim.txt"), "keep me");
  EXPECT_EQ(fs::status(root_ / "pipe.wav").type(), fs::file_type::fifo);
}

// The reference path is looked at only where the request to the bridge is built, so a model that
// is not installed says so first, whatever the path.
TEST_F(CommandsTest, ANotInstalledModelAnswersBeforeTheReferencePath) {
  // The same answer comes whether or not the reference path holds a NUL.
  for (const auto& path : {std::string("/a\0.wav", 7), std::string("/a.wav")}) {
    expect_error(call("generate", request("chatterbox-turbo", "Hello", {{"referenceAudioPath", path}})),
                 "Download Chatterbox Turbo first (Models, Download).");
  }
}

TEST_F(CommandsTest, ConcurrentFirstRequestsLoadTheEngineOnce) {
  const auto library = core::sherpa_library();
  ASSERT_TRUE(library) << library.error();
  auto& table = const_cast<core::SherpaLibrary&>(**library);
  // Saved only once, so a repeated run never records counting_create as the real function.
  if (g_real_create == nullptr) g_real_create = table.create_offline_tts;
  table.create_offline_tts = counting_create;
  g_engine_creations = 0;
  std::vector<shell::testing::Call> calls;
  // Six calls are made first and then dispatched back to back, so their first loads overlap.
  for (int i = 0; i < 6; ++i) calls.push_back(shell::testing::make_call(app_, "generate", request("kokoro", "Together now.")));
  std::vector<std::shared_ptr<shell::testing::Record>> records;
  for (auto& c : calls) {
    records.push_back(c.record);
    app::dispatch_command(std::move(c.invoke));
  }
  for (const auto& r : records) EXPECT_EQ(r->wait()->kind, Answer::Kind::resolve_bytes);
  table.create_offline_tts = g_real_create;
  // Six overlapping first requests created the engine exactly once.
  EXPECT_EQ(g_engine_creations.load(), 1);
}

TEST_F(CommandsTest, FailedFirstLoadIsTriedAgain) {
  // Pointing at a missing model directory makes the first load fail, and a later call with the
  // right directory then succeeds, so a failed load is not kept.
  setenv("VOSSEL_KOKORO_DIR", (root_ / "nowhere").c_str(), 1);
  const auto missing = call("generate", request("kokoro", "Hello."));
  ASSERT_EQ(missing.kind, Answer::Kind::reject_json);
  EXPECT_NE(missing.text.find("The Kokoro model was not found. Reinstall Vossel. Looked in: "), std::string::npos);
  setenv("VOSSEL_KOKORO_DIR", VOSSEL_TINY_KOKORO_DIR, 1);
  EXPECT_EQ(call("generate", request("kokoro", "Hello.")).kind, Answer::Kind::resolve_bytes);
}

// Exports taken while a long clip is being generated must each match one whole clip, short or
// long, never a mix of the two.
TEST_F(CommandsTest, ExportDuringGenerationWritesOneWholeClip) {
  const auto short_clip = call("generate", request("kokoro", "Short.")).bytes;
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "A much longer clip is being made right now. ";
  auto generating = shell::testing::make_call(app_, "generate", request("kokoro", long_text));
  auto record = generating.record;
  app::dispatch_command(std::move(generating.invoke));
  std::vector<std::string> written;
  // Exports repeatedly, up to 40 times, until the generation's answer has been recorded.
  for (int i = 0; i < 40 && !record->first(); ++i) {
    const auto path = root_ / fmt::format("race-{}.wav", i);
    EXPECT_EQ(call("export_wav", {{"path", path.string()}}).text, "null");
    written.push_back(read(path));
  }
  const auto long_clip = record->wait()->bytes;
  for (const auto& bytes : written) {
    const std::vector<std::uint8_t> clip(bytes.begin(), bytes.end());
    EXPECT_TRUE(clip == short_clip || clip == long_clip);
  }
}

// Each held guard is destroyed while an exception propagates, which marks its lock as broken. From
// then on, every command that needs the lock answers with its fixed message.
TEST_F(CommandsTest, BrokenLocksGiveTheirFixedMessages) {
  auto generated = call("generate", request("kokoro", "Before the failure."));
  ASSERT_EQ(generated.kind, Answer::Kind::resolve_bytes);
  try {
    auto held = state_->last_wav.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  expect_error(call("export_wav", {{"path", (root_ / "x.wav").string()}}), "Audio is unavailable.");
  expect_error(call("generate", request("kokoro", "After the failure.")), "Audio is unavailable.");

  try {
    auto held = state_->kokoro_engine.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  expect_error(call("generate", request("kokoro", "Again.")), "The Kokoro engine stopped after an earlier error.");
}

// A body that throws while holding last_wav is answered exactly once, with the exception's text,
// and it leaves that lock broken for the export that follows.
TEST_F(CommandsTest, ABodyThatThrowsIsAnsweredWithItsFailure) {
  auto c = shell::testing::make_call(app_, "generate");
  app::spawn_command_task(std::move(c.invoke), [](app::AppState& state) -> app::Outcome {
    auto held = state.last_wav.lock();
    throw std::runtime_error("the body gave up");
  });
  expect_error(*c.record->wait(), "the body gave up");
  EXPECT_EQ(c.record->answer_count(), 1);
  expect_error(call("export_wav", {{"path", (root_ / "y.wav").string()}}), "Audio is unavailable.");
}

}  // namespace
