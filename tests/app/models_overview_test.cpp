// models_overview from a real manifest, registry and GPU probe (a fake nvidia-smi on PATH).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/models_overview.h"
#include "app/state.h"
#include "shell/testing.h"
#include "tests/support/fresh_process.h"

namespace {
namespace fs = std::filesystem;
using shell::testing::Answer;

// Detail text expected for every catalogue model whose bridge runner is absent, compared verbatim
// in several tests.
constexpr const char* kRunnerMissing = "Coming soon on Windows: the model runner is missing from this install.";
// Detail text expected for a model whose bridge is in the manifest, whether ready or not
// installed.
constexpr const char* kPyTorch = "PyTorch. Uses an NVIDIA GPU when present, otherwise the CPU.";

class ModelsOverviewTest : public ::testing::Test {
 protected:
  // Every test starts from the same environment: setenv overwrites earlier values, and the torch
  // device override is removed so a value from another test or the shell cannot leak in.
  void SetUp() override {
    // The process id in the folder name keeps test processes running side by side from sharing a
    // tree.
    root_ = fs::temp_directory_path() / fmt::format("vossel-overview-{}", ::getpid());
    fs::create_directories(root_ / "bridges");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "tools");
    setenv("VOSSEL_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("VOSSEL_BRIDGES_DIR", (root_ / "bridges").c_str(), 1);
    setenv("PATH", (root_ / "tools").c_str(), 1);  // no nvidia-smi unless a test puts one there
    unsetenv("VOSSEL_TORCH_DEVICE");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // The text lands inside single quotes in the script, so it must hold no single quote. Escapes
  // are left to printf: the C++ literal "\\r\\n" becomes \r\n in the script, and printf prints a
  // carriage return and line feed.
  void fake_nvidia_smi(const std::string& output) {
    const auto tool = root_ / "tools" / "nvidia-smi";
    // The shebang names /bin/sh by full path because PATH holds only tools/.
    write(tool, "#!/bin/sh\nprintf '" + output + "'\n");
    ::chmod(tool.c_str(), 0755);
  }

  // Builds a new App on root_ for each call, so the manifest and registry files are read as they
  // are at that moment. It dispatches models_overview, waits for the answer and returns the parsed
  // JSON. Because ordered_json keeps key order, re-dumping equals the answer text only when the
  // answer is compact.
  nlohmann::ordered_json overview() {
    auto app = std::make_shared<shell::App>(root_);
    app::setup_app_state(*app);
    auto call = shell::testing::make_call(app, "models_overview");
    EXPECT_TRUE(app::dispatch_command(std::move(call.invoke)));
    const auto answer = call.record->wait();
    EXPECT_EQ(answer->kind, Answer::Kind::resolve_json);
    auto value = nlohmann::ordered_json::parse(answer->text);
    EXPECT_EQ(value.dump(), answer->text) << "compact";
    return value;
  }

  // Keys models by modelId so tests need not depend on their order; a repeated id would keep the
  // last entry.
  static std::map<std::string, std::pair<std::string, nlohmann::json>> states(const nlohmann::ordered_json& o) {
    std::map<std::string, std::pair<std::string, nlohmann::json>> out;
    for (const auto& m : o["models"]) out[m["modelId"]] = {m["state"], m["detail"]};
    return out;
  }

  fs::path root_;
};

// With no manifest and no nvidia-smi, the answer has exactly the keys device, gpuName and models,
// in that order. Device is cpu, gpuName is null and all nine models are listed: kokoro first as
// bundled, every other one comingSoon.
TEST_F(ModelsOverviewTest, WithoutManifestEveryBridgeModelIsComingSoon) {
  const auto o = overview();
  std::vector<std::string> keys;
  for (const auto& [key, value] : o.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "gpuName", "models"}));
  EXPECT_EQ(o["device"], "cpu");
  EXPECT_TRUE(o["gpuName"].is_null());
  ASSERT_EQ(o["models"].size(), 9u);
  EXPECT_EQ(o["models"][0].dump(),
            R"({"modelId":"kokoro","state":"bundled","detail":"Included with Vossel. Works offline."})");
  for (const auto& m : o["models"]) {
    if (m["modelId"] == "kokoro") continue;
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(m["state"], "comingSoon");
    // fish-s2-pro has a detail of its own, checked on the ninth entry below.
    if (m["modelId"] != "fish-s2-pro") {
      EXPECT_EQ(m["detail"], kRunnerMissing);
    }
  }
  EXPECT_TRUE(o["models"][8]["detail"].get<std::string>().starts_with("Coming soon on Windows. The Mac"));
}

// The manifest holds chatterbox in object form with two models and qwen3 in positional array form
// with one model. Recorded and in the manifest gives ready. In the manifest but not recorded gives
// notInstalled. A model missing from the manifest stays comingSoon even when its bridge is present
// or it is recorded.
TEST_F(ModelsOverviewTest, ManifestAndRegistryDecideReadyAndNotInstalled) {
  write(root_ / "bridges" / "manifest.json", R"({"bridges": {
    "chatterbox": {"id": "chatterbox", "name": "Chatterbox", "script": "chatterbox_server.py",
      "scriptVersion": "1", "runtimePackage": "x", "pipPackages": [], "warmupImports": [],
      "models": {"chatterbox-turbo": {"repoID": "a/b"}, "chatterbox": {"repoID": "a/c"}}},
    "qwen3": ["qwen3", "Qwen3", "qwen3_server.py", "1", "x", [], [], {"qwen3-base": ["q/b", null, null]}]}})");
  // Ids outside the catalogue, and a recorded model whose runner is gone, change nothing.
  write(root_ / "data" / "bridges-installed.json", R"({"models": ["chatterbox", "omnivoice", "not-a-model"]})");
  const auto s = states(overview());
  // Still nine entries: the unknown recorded id not-a-model adds none.
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s.at("chatterbox"), (std::pair<std::string, nlohmann::json>{"ready", kPyTorch}));
  EXPECT_EQ(s.at("chatterbox-turbo"), (std::pair<std::string, nlohmann::json>{"notInstalled", kPyTorch}));
  EXPECT_EQ(s.at("qwen3-base").first, "notInstalled");
  EXPECT_EQ(s.at("qwen3-voice-design"), (std::pair<std::string, nlohmann::json>{"comingSoon", kRunnerMissing}));
  EXPECT_EQ(s.at("omnivoice"), (std::pair<std::string, nlohmann::json>{"comingSoon", kRunnerMissing}));
}

TEST_F(ModelsOverviewTest, InvalidManifestCountsAsAbsent) {
  // Text after the JSON object makes the manifest invalid, and it is then treated as if absent, so
  // even a recorded model stays comingSoon.
  write(root_ / "bridges" / "manifest.json", R"({"bridges": {}} trailing)");
  write(root_ / "data" / "bridges-installed.json", R"({"models": ["chatterbox"]})");
  EXPECT_EQ(states(overview()).at("chatterbox").first, "comingSoon");
}

// The probe runs once per process, so each answer is asked for in a process of its own.
TEST_F(ModelsOverviewTest, DeviceFollowsTheProbeAndItsOverride) {
  // Two spaces pad the name, an empty line comes first and a second line follows. The expected
  // gpuName is the first non-empty line trimmed, and with no override a found GPU gives cuda.
  fake_nvidia_smi("\\r\\n  NVIDIA GeForce RTX 4090  \\r\\nsecond\\n");
  EXPECT_IN_FRESH_PROCESS({
    auto o = overview();
    EXPECT_EQ(o["gpuName"], "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(o["device"], "cuda");
  });
}

TEST_F(ModelsOverviewTest, ForcedCpuKeepsTheName) {
  fake_nvidia_smi("Tesla T4\\n");
  // The override changes only device; the probed name is still reported.
  setenv("VOSSEL_TORCH_DEVICE", "cpu", 1);
  EXPECT_IN_FRESH_PROCESS({
    const auto o = overview();
    EXPECT_EQ(o["gpuName"], "Tesla T4");
    EXPECT_EQ(o["device"], "cpu");
  });
}

TEST_F(ModelsOverviewTest, ForcedCudaWithoutGpu) {
  // Forcing cuda is honoured even though no GPU was found, and gpuName stays null.
  setenv("VOSSEL_TORCH_DEVICE", "cuda", 1);
  EXPECT_IN_FRESH_PROCESS({
    const auto o = overview();
    EXPECT_TRUE(o["gpuName"].is_null());
    EXPECT_EQ(o["device"], "cuda");
  });
}

// The registry records qwen3-base, which this manifest lacks, so generate answers the coming-soon
// error with the model's display name. The manifest is then deleted after setup, and generating
// for chatterbox fails on reading it, which shows generate reads the manifest at call time.
TEST_F(ModelsOverviewTest, GenerateForAReadyModelStopsAtTheMissingRunner) {
  write(root_ / "bridges" / "manifest.json", R"({"bridges": {"chatterbox": {"id": "chatterbox", "name": "Chatterbox",
    "script": "s.py", "scriptVersion": "1", "runtimePackage": "x", "pipPackages": [], "warmupImports": [],
    "models": {"chatterbox": {"repoID": "a/c"}}}}})");
  write(root_ / "data" / "bridges-installed.json", R"({"models": ["chatterbox", "qwen3-base"]})");
  auto app = std::make_shared<shell::App>(root_);
  app::setup_app_state(*app);
  const auto generate = [&](const char* model) {
    auto call = shell::testing::make_call(
        app, "generate", {{"request", {{"modelId", model}, {"text", "Hi"}, {"voice", ""}, {"speed", 1}}}});
    // The dispatch result is not checked here; only the answer text matters.
    app::dispatch_command(std::move(call.invoke));
    return call.record->wait()->text;
  };
  EXPECT_EQ(generate("qwen3-base"), R"({"code":"error","message":"Coming soon on Windows: Qwen3-TTS Base"})");
  fs::remove(root_ / "bridges" / "manifest.json");
  const auto missing = generate("chatterbox");
  EXPECT_NE(missing.find("could not read "), std::string::npos) << missing;
}

}  // namespace
