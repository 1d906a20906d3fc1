// install_model and generate through a bridge, for real: the stand-in uv builds the family's
// environment, the scripted bridge runs as the family's server, and each request is steered by the
// file that its model's repoID names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/commands.h"
#include "app/install.h"
#include "app/state.h"
#include "bridge/runner.h"
#include "bridge/servers.h"
#include "shell/testing.h"
#include "tests/support/temp_env.h"

namespace {
namespace fs = std::filesystem;
using shell::testing::Answer;
using Json = nlohmann::json;
using test_support::read_file;
using test_support::write_file;

constexpr std::uint64_t progress_channel = 7;
constexpr auto install_limit = std::chrono::seconds(120);

// Serialises a value compactly and ends it with a line feed, the form of one line of a streamed
// install reply: {"status":"complete"} becomes {"status":"complete"} followed by a newline.
std::string line(const Json& value) { return value.dump() + "\n"; }

// The steps of a streamed reply of the scripted bridge.
Json steps(std::vector<Json> list) { return Json(std::move(list)); }
// Each helper builds a one-key step object for the scripted bridge. The send, pause, touch, wait
// and cut steps of a list run in order, so a test can split a line across two writes, hold a reply
// open until a file appears, or drop the connection partway.
Json send(const std::string& text) { return Json::object({{"send", text}}); }
Json send_hex(const std::string& hex) { return Json::object({{"send_hex", hex}}); }
Json pause(double seconds) { return Json::object({{"sleep", seconds}}); }
Json touch(const fs::path& path) { return Json::object({{"touch", path.string()}}); }
Json wait_for(const fs::path& path) { return Json::object({{"wait_file", path.string()}}); }
Json cut() { return Json::object({{"cut", true}}); }

// The exact JSON body of a rejected command. expect_rejected compares against it, and so does the
// check in the death test.
Json error_value(const std::string& message) { return {{"code", "error"}, {"message", message}}; }

// Builds the exact text of one progress event. The percent is pasted in raw, so "null" yields a
// JSON null and a number must be spelled as the app prints it, for example "16.666668". The
// message goes through dump so that quotes and control characters are escaped:
// event("download","0.0","A") gives {"stage":"download","percent":0.0,"message":"A"}.
std::string event(const char* stage, const char* percent, const std::string& message) {
  return std::string(R"({"stage":")") + stage + R"(","percent":)" + percent + R"(,"message":)" + Json(message).dump() +
         "}";
}

// A pending call: its answer and the events of its channel.
struct Pending {
  // Shared with the call made in start, so the answer and the channel messages can be read after
  // the invoke has been handed to the dispatcher.
  std::shared_ptr<shell::testing::Record> record;
  // An empty optional means no answer came within the limit. expect_installed and expect_rejected
  // assert on that before they look inside.
  std::optional<Answer> wait(std::chrono::milliseconds limit = install_limit) const { return record->wait(limit); }
  // Messages sent on progress_channel, in the order they were sent. This channel must be the one
  // named by the "__CHANNEL__:7" argument in start_install.
  std::vector<std::string> events() const { return record->channel(progress_channel)->messages(); }
};

// Every test gets a fresh temporary tree for data and bridges, environment variables that point
// the app at it, a scripted bridge and manifest, and a new App with its state.
class BridgeCommandsTest : public ::testing::Test {
 protected:
  BridgeCommandsTest() {
    env_.set("VOSSEL_DATA_DIR", data_.string())
        .set("VOSSEL_BRIDGES_DIR", bridges_.string())
        .set("VOSSEL_KOKORO_DIR", VOSSEL_TINY_KOKORO_DIR)
        .set("VOSSEL_UV", VOSSEL_FAKE_UV)
        .set("VOSSEL_TORCH_DEVICE", "cpu")
        .set("FAKE_UV_FAIL", std::nullopt)
        .set("FAKE_UV_HANG", std::nullopt)
        .set("FAKE_UV_SKIP", std::nullopt);
    // Places the scripted bridge where the manifest's "script" entry, "scripted/server.py", points
    // relative to the bridges directory.
    fs::create_directories(bridges_ / "scripted");
    fs::copy_file(VOSSEL_SCRIPTED_BRIDGE, bridges_ / "scripted" / "server.py");
    // The manifest is written before the App and its state are created.
    write_manifest();
    app_ = std::make_shared<shell::App>(dir_.path() / "resources");
    app::setup_app_state(*app_);
  }

  // The App is reset first so that command bodies still running finish before any server is
  // stopped. After that, every bridge server in the process-wide table is stopped and the table is
  // cleared, so the next test starts with no server. The lock may yield nothing, and in that case
  // this step is skipped.
  ~BridgeCommandsTest() override {
    app_.reset();  // waits for the bodies still running
    if (auto servers = bridge::bridge_servers().lock()) {
      for (auto& [id, server] : **servers) bridge::stop_bridge_server(std::move(server));
      (*servers)->clear();
    }
  }

  // Two families of the catalogue, each model steered by its own file.
  void write_manifest() {
    // Builds one family entry for the manifest. All families share the same script and runtime
    // package and have empty pip and warmup lists, so the families differ only in id, name and
    // models.
    auto family = [&](const char* id, const char* name, std::vector<std::string> models) {
      Json files = Json::object();
      for (const auto& m : models) files[m] = {{"repoID", steering_path(m).string()}};
      return Json{{"id", id},           {"name", name},       {"script", "scripted/server.py"}, {"scriptVersion", "1"},
                  {"runtimePackage", "scripted-runtime"}, {"pipPackages", Json::array()},
                  {"warmupImports", Json::array()}, {"models", files}};
    };
    // Two families are needed because switching from a chatterbox model to breeze-tts-2 moves to a
    // different family's server.
    const Json manifest = {{"bridges",
                            {{"chatterbox", family("chatterbox", "Chatterbox", {"chatterbox-turbo", "chatterbox"})},
                             {"qwen3", family("qwen3", "Qwen3-TTS", {"breeze-tts-2"})}}}};
    write_file(bridges_ / "manifest.json", manifest.dump(2));
  }

  fs::path steering_path(const std::string& model) const { return dir_.path() / "steer" / (model + ".json"); }
  // Replaces the whole steering file. An empty object leaves the bridge to its default, which the
  // second install in the first test shows: a download that ends with "done" at 100.
  void steer(const std::string& model, const Json& steering) { write_file(steering_path(model), steering.dump()); }
  void steer_install(const std::string& model, const Json& steps) { steer(model, {{"install", {{"steps", steps}}}}); }

  // dispatch_command returns whether the name was recognised, not whether the call succeeded. The
  // real outcome arrives later on the record, which is returned for the caller to wait on.
  Pending start(std::string command, Json args) {
    auto call = shell::testing::make_call(app_, std::move(command), std::move(args));
    EXPECT_TRUE(app::dispatch_command(std::move(call.invoke)));
    return {call.record};
  }
  // The onProgress value names channel 7, which Pending::events reads back.
  Pending start_install(const std::string& model) {
    return start("install_model", {{"modelId", model}, {"onProgress", "__CHANNEL__:7"}});
  }
  Pending start_generate(const std::string& model, const std::string& text = "Hello there.") {
    return start("generate", {{"request", {{"modelId", model}, {"text", text}, {"voice", "af_bella"}, {"speed", 1.1},
                                           {"language", "English"}}}});
  }

  // Requires a JSON rejection whose body is exactly {"code":"error","message":message}, with no
  // other keys.
  static void expect_rejected(const std::optional<Answer>& answer, const std::string& message) {
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->kind, Answer::Kind::reject_json) << answer->text;
    EXPECT_EQ(Json::parse(answer->text), error_value(message));
  }
  // A successful install resolves with JSON null.
  static void expect_installed(const std::optional<Answer>& answer) {
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->kind, Answer::Kind::resolve_json) << answer->text;
    EXPECT_EQ(answer->text, "null");
  }

  // The list of installed models as written to disk. Tests compare it as raw text, so its
  // two-space indentation and key layout are part of what is checked.
  std::string registry() const { return read_file(data_ / "bridges-installed.json"); }
  // Locks the app state's last_wav and copies out the optional clip. The result is empty until a
  // generation has succeeded.
  std::optional<std::vector<std::uint8_t>> last_clip() { return **app_->state<app::AppState>()->last_wav.lock(); }

  // One install that succeeds, so the environment is built and the server runs.
  void install_first(const std::string& model = "chatterbox") {
    const auto answer = start_install(model).wait();
    expect_installed(answer);
  }

  // Declared before data_ and bridges_ because their initialisers read dir_.path(), and members
  // initialise in declaration order.
  test_support::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path bridges_ = dir_.path() / "bridges";
  test_support::ScopedEnv env_;
  std::shared_ptr<shell::App> app_;
};

// The first install of a family walks through six setup stages, one starting event and the first
// download event, and only then forwards the bridge's own lines.
TEST_F(BridgeCommandsTest, FirstInstallSendsEveryStageInOrderThenRecordsTheModel) {
  steer("chatterbox-turbo",
        {{"record", (dir_.path() / "requests").string()},
         {"install", {{"steps", steps({send(line({{"status", "downloading"}, {"percent", 12.5}, {"message", "A"}})),
                                       send(line({{"status", "complete"}, {"message", "B"}}))})}}}});
  const auto pending = start_install("chatterbox-turbo");
  expect_installed(pending.wait());
  // Setup percents are step/6 of 100 printed as floats: 0, 1/6 as 16.666668, and on to 5/6 as
  // 83.33333. The "complete" line carries no percent, so its event has a null percent.
  EXPECT_EQ(pending.events(), (std::vector<std::string>{
                                  event("setup", "0.0", "Downloading Python (1 of 5)"),
                                  event("setup", "16.666668", "Creating the Python environment (2 of 5)"),
                                  event("setup", "33.333336", "Downloading PyTorch (3 of 5)"),
                                  event("setup", "50.0", "Downloading audio libraries (4 of 5)"),
                                  event("setup", "66.66667", "Downloading the model runtime (5 of 5)"),
                                  event("setup", "83.33333", "Checking the environment"),
                                  event("starting", "null", "Starting Chatterbox"),
                                  event("download", "0.0", "Downloading Chatterbox Turbo"),
                                  event("download", "12.5", "A"),
                                  event("download", "null", "B"),
                              }));
  // The id appears exactly once in a pretty-printed models array.
  EXPECT_EQ(registry(), "{\n  \"models\": [\n    \"chatterbox-turbo\"\n  ]\n}");
  // The body the app posted for the download: repoID comes from the manifest, revision is "main"
  // and allowPatterns is empty.
  EXPECT_EQ(Json::parse(read_file(dir_.path() / "requests")),
            (Json{{"allowPatterns", Json::array()},
                  {"modelID", "chatterbox-turbo"},
                  {"repoID", steering_path("chatterbox-turbo").string()},
                  {"revision", "main"}}));

  // Installing again downloads again through the running server and records the id once.
  steer("chatterbox-turbo", Json::object());
  // With the server already running, no setup or starting events come before the download.
  const auto again = start_install("chatterbox-turbo");
  expect_installed(again.wait());
  EXPECT_EQ(again.events(), (std::vector<std::string>{event("download", "0.0", "Downloading Chatterbox Turbo"),
                                                       event("download", "100.0", "done")}));
  EXPECT_EQ(registry(), "{\n  \"models\": [\n    \"chatterbox-turbo\"\n  ]\n}");
}

TEST_F(BridgeCommandsTest, StreamLinesAndTheirOutcomes) {
  install_first();
  const std::string long_message(9000, 'x');
  // Ten bytes over the app's per-line limit, with no line feed. The expected message states that
  // limit as 1048576 bytes.
  const std::string over_limit(app::install_line_limit + 10, 'y');
  const std::string complete = R"({"status":"complete","percent":100,"message":"done"})";
  // Blank and garbage lines, a line with no status, an array, and an object followed by trailing
  // text are all dropped. Percents outside 0..100 pass through unchanged, and a missing message
  // becomes an empty string. An error line after complete still fails the install, and a stream
  // that ends without complete fails even at 100 percent.
  const struct Case {
    const char* name;
    Json steps;
    std::vector<std::string> forwarded;  // after the body's own first download event
    std::optional<std::string> failure;
  } cases[] = {
      {"lines ending in CR LF",
       steps({send("{\"status\":\"x\",\"percent\":1,\"message\":\"a\"}\r\n" + complete + "\r\n")}),
       {event("download", "1.0", "a"), event("download", "100.0", "done")}, std::nullopt},
      {"a last line without a line feed", steps({send(complete)}), {event("download", "100.0", "done")},
       std::nullopt},
      {"carriage returns elsewhere stay in the line and are trimmed", steps({send("\r" + complete + "\r\r\n")}),
       {event("download", "100.0", "done")}, std::nullopt},
      {"a line longer than the read buffer, in pieces",
       steps({send(R"({"status":"complete","message":")" + long_message.substr(0, 5000)), pause(0.05),
              send(long_message.substr(5000) + "\"}\n")}),
       {event("download", "null", long_message)}, std::nullopt},
      {"blank, garbage and foreign lines are skipped; percent out of range passes",
       steps({send("\n   \ngarbage\n{\"percent\":5}\n[1,2]\n{\"status\":\"complete\"} trailing\n"),
              send(line({{"status", "x"}, {"percent", -5}}) + line({{"status", "complete"}, {"percent", 150.5}}))}),
       {event("download", "-5.0", ""), event("download", "150.5", "")}, std::nullopt},
      {"a line that is not UTF-8",
       steps({send(line({{"status", "x"}, {"message", "first"}})), send_hex("7b22ff7d0a"), send(complete)}),
       {event("download", "null", "first")}, "The download stopped: stream did not contain valid UTF-8"},
      {"an error line ends it and what follows is not read",
       steps({send(line({{"status", "error"}, {"message", "disk full"}}) + complete + "\n")}), {},
       "Downloading Chatterbox Turbo failed: disk full"},
      {"an error line without a message", steps({send("{\"status\":\"error\"}\n")}), {},
       "Downloading Chatterbox Turbo failed: "},
      {"complete, then an error", steps({send(complete + "\n" + R"({"status":"error","message":"late"})" + "\n")}),
       {event("download", "100.0", "done")}, "Downloading Chatterbox Turbo failed: late"},
      {"the stream ends without complete, even at 100 percent",
       steps({send(line({{"status", "downloading"}, {"percent", 100}}))}), {event("download", "100.0", "")},
       "The Chatterbox Turbo download ended early. Try again."},
      {"an empty stream", Json::array(), {}, "The Chatterbox Turbo download ended early. Try again."},
      {"the connection drops after complete", steps({send(complete + "\n"), pause(0.05), cut()}),
       {event("download", "100.0", "done")}, "The download stopped: "},
      {"a line over the limit", steps({send(over_limit)}), {},
       "The download stopped: a line of the reply is longer than 1048576 bytes"},
  };
  // All cases run one after another against the one server started by install_first, each
  // re-steered before its install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steer_install("chatterbox-turbo", c.steps);
    // Snapshot of the registry, so a failed case can be shown to leave the file unchanged.
    const std::string before = registry();
    const auto pending = start_install("chatterbox-turbo");
    const auto answer = pending.wait();
    auto expected_events = c.forwarded;
    // Every install starts with the app's own download event, so it is added in front of each
    // case's forwarded list.
    expected_events.insert(expected_events.begin(), event("download", "0.0", "Downloading Chatterbox Turbo"));
    EXPECT_EQ(pending.events(), expected_events);
    if (!c.failure) {
      expect_installed(answer);
      EXPECT_NE(registry().find("chatterbox-turbo"), std::string::npos);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->kind, Answer::Kind::reject_json);
      const auto message = Json::parse(answer->text).at("message").get<std::string>();
      // Only "The download stopped: " messages carry a system-dependent detail, so for them only
      // the prefix and a non-empty tail are checked. "…failed: " with nothing after it stays an
      // exact match, which shows that an error line without a message adds nothing.
      if (c.failure->ends_with(": ") && c.failure->starts_with("The download")) {
        EXPECT_TRUE(message.starts_with(*c.failure) && message.size() > c.failure->size()) << message;
      } else {
        EXPECT_EQ(message, *c.failure);
      }
      EXPECT_EQ(registry(), before) << "a failed install leaves the registry as it was";
    }
  }
}

// Holding the runner lock here means any check that needed the runner would hang, so an answer
// within ten seconds shows each check runs before the lock is taken.
TEST_F(BridgeCommandsTest, ChecksBeforeTheRunnerLockAnswerAtOnce) {
  // Another install holds the runner; none of these waits for it or sends an event.
  auto held = bridge::runner_lock().lock();
  ASSERT_TRUE(held);
  const struct Case {
    const char* model;
    // Cases run in order and each prepare step changes files for good: the broken manifest is then
    // removed outright for the last case.
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"nope", [] {}, "Unknown model."},
      {"kokoro", [] {}, "Included with Vossel. Works offline."},
      {"fish-s2-pro", [] {},
       "Coming soon on Windows. The Mac runs it through the native s2.cpp engine, which has no tested Windows build "
       "yet."},
      {"omnivoice", [] {}, "Coming soon on Windows: OmniVoice"},
      {"chatterbox", [&] { write_file(bridges_ / "manifest.json", "{\"bridges\": {}} trailing"); },
       "bridges/manifest.json is not valid: trailing characters at line 1 column 17"},
      {"chatterbox", [&] { fs::remove(bridges_ / "manifest.json"); },
       "could not read " + (bridges_ / "manifest.json").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.prepare();
    const auto pending = start_install(c.model);
    // A limit far below install_limit, so a call that blocked on the held lock would fail this
    // case instead of stalling the test.
    expect_rejected(pending.wait(std::chrono::seconds(10)), c.message);
    EXPECT_TRUE(pending.events().empty());
  }
  // None of these refusals created the registry file.
  EXPECT_FALSE(fs::exists(data_ / "bridges-installed.json"));
}

TEST_F(BridgeCommandsTest, EnvironmentServerAndRegistryFailuresPassTheirMessagesOn) {
  {
    // The failure switch lasts only for this block, so the later blocks run with a working uv.
    test_support::ScopedEnv fail("FAKE_UV_FAIL", "1");
    const auto pending = start_install("chatterbox");
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    const auto message = Json::parse(answer->text).at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("Downloading Python failed. Details:\n")) << message;
    // uv fails on the first stage, so only that stage's event was sent.
    EXPECT_EQ(pending.events(), (std::vector<std::string>{event("setup", "0.0", "Downloading Python (1 of 5)")}));
  }
  {
    // Moving the script away makes the server fail to start after the environment is ready. The
    // seven events are the six setup stages and the starting event.
    fs::rename(bridges_ / "scripted" / "server.py", bridges_ / "scripted" / "elsewhere.py");
    const auto pending = start_install("chatterbox");
    expect_rejected(pending.wait(), (bridges_ / "scripted" / "server.py").string() + " is missing. Reinstall Vossel.");
    EXPECT_EQ(pending.events().size(), 7u) << "the environment was built";
    // Restored so that the remaining blocks can start the server.
    fs::rename(bridges_ / "scripted" / "elsewhere.py", bridges_ / "scripted" / "server.py");
  }
  {
    // A non-2xx reply whose JSON body has a detail field: that detail becomes the whole rejection
    // message.
    steer("chatterbox", {{"install", {{"status", 500}, {"body", R"({"detail":"no space for the weights"})"}}}});
    expect_rejected(start_install("chatterbox").wait(), "no space for the weights");
  }
  {
    // The download itself succeeds by default. Writing the registry then fails because a directory
    // sits at its path, and the OS text is passed on unchanged.
    steer("chatterbox", Json::object());
    fs::create_directories(data_ / "bridges-installed.json");
    expect_rejected(start_install("chatterbox").wait(), "Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::is_directory(data_ / "bridges-installed.json"));
}

TEST_F(BridgeCommandsTest, GenerateThroughTheBridge) {
  // Generation is refused before any install, with a hint naming the model's display name.
  expect_rejected(start_generate("chatterbox-turbo").wait(), "Download Chatterbox Turbo first (Models, Download).");
  install_first("chatterbox-turbo");

  steer("chatterbox-turbo", {{"record", (dir_.path() / "requests").string()}});
  const auto made = start_generate("chatterbox-turbo").wait();
  ASSERT_TRUE(made);
  ASSERT_EQ(made->kind, Answer::Kind::resolve_bytes) << made->text;
  // The reply bytes start with a RIFF header.
  EXPECT_EQ(std::string(made->bytes.begin(), made->bytes.begin() + 4), "RIFF");
  EXPECT_EQ(last_clip(), made->bytes);
  const auto recorded = read_file(dir_.path() / "requests");
  const auto sent = Json::parse(recorded);
  EXPECT_EQ(sent.at("text"), "Hello there.");
  // The request asked for "English", but the bridge receives a null language for this model, and
  // the voice is not sent at all.
  EXPECT_TRUE(sent.at("language").is_null()) << "Chatterbox Turbo takes no language";
  EXPECT_EQ(sent.at("modelID"), "chatterbox-turbo");
  EXPECT_FALSE(sent.contains("voice"));

  // The bridge would open the recording by a path cut short at the NUL: refused before the post.
  const auto nul = start("generate", {{"request",
                                       {{"modelId", "chatterbox-turbo"}, {"text", "Hello there."}, {"voice", "af_bella"},
                                        {"speed", 1.0}, {"referenceAudioPath", std::string("/tmp/a\0.wav", 10)}}}})
                       .wait();
  // A reference path with an embedded NUL is refused by the app itself.
  expect_rejected(nul, "Could not read the reference audio: the path contains a NUL character");
  // The record file is byte-for-byte unchanged, so the refused request never reached the bridge.
  EXPECT_EQ(read_file(dir_.path() / "requests"), recorded) << "nothing more reached the bridge";

  // Steers the generate endpoint to a fixed status and body, while streamed sends its body through
  // the step list so that it can be cut off partway.
  auto reply = [](const std::string& body, int status = 200) {
    return Json::object({{"generate", Json::object({{"status", status}, {"body", body}})}});
  };
  auto streamed = [](Json list) { return Json::object({{"generate", Json::object({{"steps", std::move(list)}})}}); };
  const struct Case {
    Json steering;
    std::string message;
  } cases[] = {
      {reply(R"({"detail":"the reference is too short"})", 422),
       "Chatterbox Turbo could not generate: the reference is too short"},
      {reply("not json"), "Chatterbox Turbo sent an unreadable reply: Failed to read JSON: expected ident at line 1 column 2"},
      {reply(R"({"audioBase64":"UklGRg=="})"), "the model returned audio that is not a WAV file"},
      {reply(R"({"audioBase64":"@@@@"})"), "the model returned unreadable audio: "},
      {streamed(steps({send(R"({"audioBase64":")"), pause(0.05), cut()})),
       "Chatterbox Turbo sent an unreadable reply: Failed to read JSON: transfer closed with outstanding read data "
       "remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    steer("chatterbox-turbo", c.steering);
    const auto answer = start_generate("chatterbox-turbo").wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::reject_json);
    const auto message = Json::parse(answer->text).at("message").get<std::string>();
    // Messages ending in ": " carry a detail that varies, so only the prefix and a non-empty
    // remainder are checked.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // Each failed generation leaves the clip from the successful one in place.
    EXPECT_EQ(last_clip(), made->bytes) << "a failed request keeps the last clip";
  }
}

TEST_F(BridgeCommandsTest, BridgeWorkRunsOneCallAtATime) {
  install_first();
  const auto started = dir_.path() / "started";
  const auto release = dir_.path() / "release";
  // The first install signals through the started file that it has reached the bridge, then waits
  // for the release file. It holds the runner until the test writes that file.
  steer_install("chatterbox-turbo",
                steps({touch(started), wait_for(release), send(R"({"status":"complete","message":"first"})")}));
  const auto first = start_install("chatterbox-turbo");
  // Polls every 10 ms for up to 6000 tries, about 60 seconds, until the bridge has begun.
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));

  // Another install, a bridge generation and a kokoro generation are all dispatched while the
  // runner is held.
  const auto second = start_install("chatterbox");
  const auto generation = start_generate("chatterbox");
  const auto builtin = start_generate("kokoro");
  const auto spoken = builtin.wait();
  ASSERT_TRUE(spoken);
  // kokoro is answered while the first install still holds the runner.
  EXPECT_EQ(spoken->kind, Answer::Kind::resolve_bytes) << "the built-in model never waits for the runner: " << spoken->text;
  // After a 300 ms grace period, neither bridge call has an answer recorded, and the waiting
  // install has sent no event.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second.record->first());
  EXPECT_TRUE(second.events().empty()) << "a waiting install sends nothing";
  EXPECT_FALSE(generation.record->first());

  // Releasing the bridge lets the first install complete, after which the queued install and
  // generation go through.
  write_file(release, "");
  expect_installed(first.wait());
  expect_installed(second.wait());
  // The second install runs on the already-running server, so it shows only its two download
  // events, under its own display name.
  EXPECT_EQ(second.events(), (std::vector<std::string>{event("download", "0.0", "Downloading Chatterbox Multilingual"),
                                                        event("download", "100.0", "done")}));
  const auto generated = generation.wait();
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->kind, Answer::Kind::resolve_bytes) << generated->text;
}

TEST_F(BridgeCommandsTest, AnotherFamilyReplacesTheServer) {
  install_first();
  // The qwen3 model's download fails, but its server has still been started by then.
  steer_install("breeze-tts-2", steps({send(R"({"status":"error","message":"gated repository"})")}));
  const auto pending = start_install("breeze-tts-2");
  expect_rejected(pending.wait(), "Downloading Breeze TTS 2 failed: gated repository");
  ASSERT_GE(pending.events().size(), 2u);
  // The event just before the final download event announces the new family, so the switch happens
  // before the download.
  EXPECT_EQ(pending.events().end()[-2], event("starting", "null", "Starting Qwen3-TTS"));
  auto servers = bridge::bridge_servers().lock();
  ASSERT_TRUE(servers);
  // Only the qwen3 server is left in the table, so the chatterbox server was replaced rather than
  // kept beside it.
  EXPECT_EQ((*servers)->size(), 1u);
  EXPECT_TRUE((*servers)->contains("qwen3"));
}

// A body that ends abnormally while it holds the runner lock breaks it for the rest of the process,
// so this runs in a child process of its own.
TEST_F(BridgeCommandsTest, AnAbnormalEndBreaksTheRunnerLock) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary, which
  // avoids forking a process that already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& state = *app_->state<app::AppState>();
        bool thrown = false;
        try {
          (void)app::run_install_model(state, "chatterbox", [](bridge::InstallProgress e) {
            // The sink throws at the first download event, while run_install_model holds the
            // runner lock.
            if (e.stage == "download") throw std::runtime_error("the sink gave up");
          });
        } catch (const std::runtime_error&) {
          // After the throw, a second install and a generation both fail with the fixed
          // runner-stopped message. The registry is written by hand so that the generation gets
          // past the installed check and reaches the runner.
          thrown = true;
        }
        const auto again = app::run_install_model(state, "chatterbox", bridge::ignore_progress);
        write_file(data_ / "bridges-installed.json", R"({"models":["chatterbox"]})");
        auto generation = start_generate("chatterbox");
        const auto generated = generation.wait();
        const bool ok = thrown && !again && again.error() == "The model runner stopped after an earlier error." &&
                        generated && generated->kind == Answer::Kind::reject_json &&
                        Json::parse(generated->text) == error_value("The model runner stopped after an earlier error.");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
