/*
 * Checks bridge::ensure_python_env and the marker helpers by pointing VOSSEL_UV at a fake uv. The
 * fake appends one JSON object per run, holding its args and env, to a record file. The fixture
 * builds a temporary data folder and sets the environment each test starts from. Tests check the
 * ordered progress events, the setup log, and the marker, which is written only after the
 * environment check passes. They also check that a matching marker answers without running
 * anything, and where each kind of failure leaves the folder, the log and the marker.
 */
#include "bridge/env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/recipe.h"
#include "core/fs.h"
#include "tests/bridge/local_https.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

// Adjacent string literals join at compile time, so BRIDGE_TEST_DIR has to expand to a string
// literal.
const std::string fake_uv = BRIDGE_TEST_DIR "/fake_uv/uv";

// The fixed id "fam" makes env() and log_path() resolve to envs/fam and logs/fam-setup.log. The
// pip list shows up in the log as "uv pip install ... --no-deps" lines, and the warmup list names
// modules the check imports.
bridge::BridgeSpec family(std::vector<std::string> pip = {}, std::vector<std::string> warmup = {}) {
  bridge::BridgeSpec spec;
  spec.id = "fam";
  spec.name = "Family";
  spec.script = "fam/server.py";
  spec.pipPackages = std::move(pip);
  spec.warmupImports = std::move(warmup);
  return spec;
}

// Points at port 9 on the loopback address; UvMessageLeavesTheOldEnvironmentAlone expects a
// connection failure here, so any test that reaches a download with this source fails.
bridge::UvSource unreachable_source() {
  bridge::UvSource source;
  source.download.url = "https://127.0.0.1:9/uv.tar.gz";
  source.sha256 = std::string(64, '0');
  return source;
}

class EnvTest : public ::testing::Test {
 protected:
  EnvTest() {
    // VOSSEL_UV makes the bridge run the fake instead of downloading uv; the two tests that
    // exercise the download undo it with their own ScopedEnv. FAKE_UV_RECORD and FAKE_UV_PACKAGES
    // are passed to the fake through the environment. Every FAKE_* switch gets std::nullopt, so
    // each test turns on only what it sets itself.
    env_.set("VOSSEL_UV", fake_uv)
        .set("FAKE_UV_RECORD", (dir_.path() / "record").string())
        .set("FAKE_UV_PACKAGES", BRIDGE_TEST_DIR "/fake_packages")
        .set("FAKE_UV_FAIL", std::nullopt)
        .set("FAKE_UV_HANG", std::nullopt)
        .set("FAKE_UV_SKIP", std::nullopt)
        .set("FAKE_UV_SAY", std::nullopt)
        .set("FAKE_TORCH_CUDA", std::nullopt)
        // Python switches of the caller's own shell would show up in the record.
        .set("PYTHONDONTWRITEBYTECODE", std::nullopt)
        .set("PYTHONUNBUFFERED", std::nullopt)
        // What uv must not inherit from the application.
        .set("VIRTUAL_ENV", "/nowhere/venv")
        .set("PYTHONPATH", "/nowhere/path")
        .set("PYTHONHOME", "/nowhere/home");
  }

  // events_ is cleared first, so each call's events can be counted on their own. The callback
  // appends every InstallProgress in the order it arrives.
  std::expected<bridge::TorchDevice, std::string> ensure(const bridge::BridgeSpec& spec, bool use_cpu,
                                          const bridge::UvSource& source = unreachable_source()) {
    events_.clear();
    return bridge::ensure_python_env(paths_, spec, [this](bridge::InstallProgress e) { events_.push_back(std::move(e)); },
                                     use_cpu, source);
  }

  // Yields one entry per recorded uv run, in order; tests index them against the setup steps.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir_.path() / "record"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Paths the bridge is expected to use under the data folder. python() is the value substituted
  // for the "{python}" placeholder in the setup steps.
  fs::path env() const { return data_ / "envs" / "fam"; }
  fs::path marker() const { return env() / "vossel-env.json"; }
  fs::path log_path() const { return data_ / "logs" / "fam-setup.log"; }
  std::string log() const { return read_file(log_path()); }
  std::string python() const { return (env() / "bin" / "python").string(); }

  // Declared first because data_ and paths_ are built from it, and members initialize in
  // declaration order.
  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  bridge::BridgePaths paths_{data_, dir_.path() / "bridges"};
  ScopedEnv env_;
  std::vector<bridge::InstallProgress> events_;
};

TEST_F(EnvTest, FirstBuildDownloadsUvRunsTheStepsChecksAndMarks) {
  // Removing the override makes the bridge fetch uv from the local HTTPS server and verify it
  // against the archive's SHA-256.
  ScopedEnv no_override("VOSSEL_UV", std::nullopt);
  test_support::LocalHttps server(dir_.path());
  const std::string archive = test_support::make_uv_archive(dir_.path());
  write_file(server.served(), archive);
  // A file in an environment folder that has no marker must be gone afterwards, which shows the
  // folder is cleared before the rebuild.
  write_file(env() / "old-file", "from an earlier build without a marker");
  const auto spec = family({"show-env"}, {"show_env"});

  const auto device = ensure(spec, true, server.source("/file", bridge::sha256_hex(archive)));
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(*device, bridge::TorchDevice::cpu);

  // After the installer download at 0, six stages (five uv steps and the check) each add 100/6.
  // For example, step 3 starts at 2 × 16.666… = 33.333336f and the check at 83.33333f. EXPECT_EQ
  // compares these floats exactly.
  const std::pair<std::string, float> expected_events[] = {
      {"Downloading the Python installer", 0.0f},        {"Downloading Python (1 of 5)", 0.0f},
      {"Creating the Python environment (2 of 5)", 16.666668f}, {"Downloading PyTorch (3 of 5)", 33.333336f},
      {"Downloading audio libraries (4 of 5)", 50.0f},   {"Downloading the model runtime (5 of 5)", 66.66667f},
      {"Checking the environment", 83.33333f},
  };
  ASSERT_EQ(events_.size(), std::size(expected_events));
  for (std::size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].stage, "setup");
    EXPECT_EQ(events_[i].message, expected_events[i].first);
    EXPECT_EQ(events_[i].percent, expected_events[i].second) << events_[i].message;
  }

  EXPECT_FALSE(fs::exists(env() / "old-file"));
  EXPECT_EQ(read_file(marker()), bridge::write_env_marker({bridge::env_fingerprint(spec, true), bridge::TorchDevice::cpu, false}));

  const auto runs = records();
  // Five records for five steps: the check's Python run is not recorded by the fake.
  ASSERT_EQ(runs.size(), 5u);
  const auto steps = bridge::env_setup_steps(spec, true, env().string());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> args = steps[i].args;
    // Steps carry "{python}" where the environment's interpreter goes, and the recorded args hold
    // the resolved path.
    for (auto& arg : args) if (arg == "{python}") arg = python();
    EXPECT_EQ(runs[i]["args"].get<std::vector<std::string>>(), args);
    // Each run's recorded environment must be exactly these five UV_* entries, with the cache and
    // the Python install folder under data/runtime.
    EXPECT_EQ(runs[i]["env"], (nlohmann::json{{"UV_CACHE_DIR", (data_ / "runtime" / "cache").string()},
                                              {"UV_NO_CONFIG", "1"},
                                              {"UV_NO_PROGRESS", "1"},
                                              {"UV_PYTHON_INSTALL_DIR", (data_ / "runtime" / "python").string()},
                                              {"UV_PYTHON_PREFERENCE", "only-managed"}}));
  }

  const std::string text = log();
  // Each command is logged as a blank line, then "$ uv ..." and then its output, so the log begins
  // with a line feed.
  EXPECT_TRUE(text.starts_with("\n$ uv python install 3.12\nInstalled Python 3.12 (stand-in)\n\n$ uv venv --python 3.12 --seed " +
                               env().string() + "\n"))
      << text;
  EXPECT_NE(text.find("\n$ uv pip install --python " + python() + " --no-deps show-env\n"), std::string::npos) << text;
  // The check's standard output, then its standard error with the bridge variables it was given.
  EXPECT_TRUE(text.ends_with("ok 2.11.0+cpu False\ndevice=cpu hf=" + (data_ / "downloads" / "huggingface").string() + "\n"))
      << text;

  // Ready: answered from the marker with no event, no process and no log.
  fs::remove(dir_.path() / "record");
  // no_override is still in scope, so a rebuild would try the unreachable default source and fail.
  // Success with no events, no record and an unchanged log shows the marker alone answered.
  const auto again = ensure(spec, true);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, bridge::TorchDevice::cpu);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "record"));
  EXPECT_EQ(log(), text);
}

TEST_F(EnvTest, DeviceOfTheBuildAndWhatItsCheckReports) {
  // Each case changes the fingerprint of the one before, so each rebuilds the same folder.
  const struct {
    bool use_cpu;
    bool torch_cuda;
    bool answer;
    bridge::TorchDevice device;
    bool cuda_available;
  } cases[] = {
      {false, true, false, bridge::TorchDevice::cuda, true},
      {true, true, true, bridge::TorchDevice::cpu, false},  // a CPU build never claims CUDA
      {false, false, true, bridge::TorchDevice::cuda, false},
  };
  const auto spec = family();
  // Each case switches the wheel index between cpu and cu126, and FAKE_TORCH_CUDA sets what the
  // check reports. The marker's device follows the build choice. The returned device is cpu when
  // the check saw no CUDA, as in the third case, where a GPU build returns cpu.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "use_cpu " << c.use_cpu << " torch cuda " << c.torch_cuda);
    ScopedEnv cuda("FAKE_TORCH_CUDA", c.torch_cuda ? "1" : "0");
    fs::remove(dir_.path() / "record");
    const auto device = ensure(spec, c.use_cpu);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(*device == bridge::TorchDevice::cpu, c.answer);
    // Six events: five steps plus the check, with no installer download because VOSSEL_UV names
    // the fake.
    EXPECT_EQ(events_.size(), 6u);
    EXPECT_EQ(read_file(marker()),
              bridge::write_env_marker({bridge::env_fingerprint(spec, c.use_cpu), c.device, c.cuda_available}));
    const std::string tag = c.use_cpu ? "cpu" : "cu126";
    EXPECT_EQ(records().at(2)["args"].back(), "https://download.pytorch.org/whl/" + tag);
    EXPECT_TRUE(log().ends_with("ok 2.11.0+" + tag + (c.torch_cuda ? " True\n" : " False\n"))) << log();
  }
}

// A probe that timed out keeps the device of the environment already built; one that answered,
// or no usable marker, leaves the probe's choice.
TEST_F(EnvTest, ATimedOutProbeKeepsTheBuiltDevice) {
  const auto spec = family({"pkg==1"});
  const struct {
    const char* what;
    std::optional<bridge::TorchDevice> built;  // nothing: no marker
    bool probe_cpu;
    bool timed_out;
    bool answer;
  } cases[] = {
      {"timed out over a GPU build", bridge::TorchDevice::cuda, true, true, false},
      {"timed out over a CPU build", bridge::TorchDevice::cpu, false, true, true},
      {"answered over a GPU build", bridge::TorchDevice::cuda, true, false, true},
      {"timed out, nothing built", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without envs/fam, so the previous case's marker cannot decide.
    fs::remove_all(env());
    if (c.built) {
      fs::create_directories(env());
      // The marker of an older package list: the device is kept even when the build is redone.
      write_file(marker(), bridge::write_env_marker({"layout=old", *c.built, *c.built == bridge::TorchDevice::cuda}));
    }
    bridge::GpuProbe probe;
    probe.useCpu = c.probe_cpu;
    probe.timedOut = c.timed_out;
    // build_use_cpu only consults the marker under data_ together with the probe; nothing is run.
    EXPECT_EQ(bridge::build_use_cpu(data_, spec, probe), c.answer);
  }
}

TEST_F(EnvTest, MarkerDecidesBeforeAnythingRuns) {
  // With no uv program, a rebuild shows itself as "Could not run uv" after the folder is cleared.
  env_.set("VOSSEL_UV", "/no/such/uv");
  const auto spec = family({"pkg"});
  const std::string cpu = core::json::quote(bridge::env_fingerprint(spec, true));
  const std::string gpu = core::json::quote(bridge::env_fingerprint(spec, false));
  const struct {
    const char* name;
    bool use_cpu;
    std::optional<std::string> marker;  // absent: no file; "/" : a folder
    std::optional<bool> answer;         // absent: rebuilt
  } cases[] = {
      {"as written", true, bridge::write_env_marker({bridge::env_fingerprint(spec, true), bridge::TorchDevice::cpu, false}), true},
      {"extra key", false, R"({"x":1,"fingerprint":)" + gpu + R"(,"device":"cuda","cudaAvailable":true})", false},
      {"device not consulted", true, R"({"fingerprint":)" + cpu + R"(,"device":"cpu","cudaAvailable":true})", false},
      {"GPU build without CUDA", false, R"([)" + gpu + R"(,"cuda",false])", true},
      {"another fingerprint", true, R"({"fingerprint":)" + gpu + R"(,"device":"cuda","cudaAvailable":true})", std::nullopt},
      {"no cudaAvailable", true, R"({"fingerprint":)" + cpu + R"(,"device":"cpu"})", std::nullopt},
      {"device CUDA", true, R"({"fingerprint":)" + cpu + R"(,"device":"CUDA","cudaAvailable":false})", std::nullopt},
      {"fingerprint twice", true, R"({"fingerprint":)" + cpu + R"(,"fingerprint":)" + cpu + R"(,"device":"cpu","cudaAvailable":false})", std::nullopt},
      {"text after it", true, R"({"fingerprint":)" + cpu + R"(,"device":"cpu","cudaAvailable":false}})", std::nullopt},
      {"a folder", true, "/", std::nullopt},
      {"no marker", true, std::nullopt, std::nullopt},
  };
  // Per the table, the marker's fingerprint must equal the current one exactly once. Both the
  // object form and the array form are accepted, and an extra key is tolerated. The device must be
  // exactly "cpu" or "cuda", cudaAvailable must be present, and no text may follow. The returned
  // device comes from cudaAvailable, not from the device field. Any other marker, or a folder in
  // its place, leads to a rebuild.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    // The sentinel survives only when the marker answers, because a rebuild clears the folder
    // first.
    write_file(env() / "sentinel", "");
    if (c.marker == "/") {
      fs::create_directories(marker());
    } else if (c.marker) {
      write_file(marker(), *c.marker);
    }
    const auto use_cpu = ensure(spec, c.use_cpu);
    if (c.answer) {
      ASSERT_TRUE(use_cpu.has_value()) << use_cpu.error();
      EXPECT_EQ(*use_cpu == bridge::TorchDevice::cpu, *c.answer);
      EXPECT_TRUE(events_.empty());
      EXPECT_TRUE(fs::exists(env() / "sentinel"));
      EXPECT_FALSE(fs::exists(data_ / "logs"));
    } else {
      ASSERT_FALSE(use_cpu.has_value());
      // With no uv at /no/such/uv, the rebuild stops at its first step after clearing the folder.
      // The log holds only that one command.
      EXPECT_EQ(use_cpu.error(), "Could not run uv: No such file or directory (os error 2)");
      EXPECT_FALSE(fs::exists(env()));
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].message, "Downloading Python (1 of 5)");
      EXPECT_EQ(events_[0].percent, 0.0f);
      EXPECT_EQ(log(), "\n$ uv python install 3.12\n");
    }
  }
}

// Keeps the folder's content from being deleted for one scope (needs an attribute-capable file
// system; root ignores permissions, not the immutable flag).
class Immutable {
 public:
  // ok_ is true only if chattr exits 0, and the destructor removes the flag only then, so the
  // temporary folder can be deleted afterwards.
  explicit Immutable(const fs::path& file) : file_(file) {
    ok_ = test_support::run_process({"/usr/bin/chattr", "+i", file.string()}).exit_code == 0;
  }
  ~Immutable() {
    if (ok_) test_support::run_process({"/usr/bin/chattr", "-i", file_.string()});
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_ = false;
};

TEST_F(EnvTest, OldEnvironmentThatCannotBeDeleted) {
  write_file(env() / "lib" / "stuck", "");
  Immutable stuck(env() / "lib" / "stuck");
  // Skipped where chattr is missing or the file system or permissions refuse the flag.
  if (!stuck.ok()) GTEST_SKIP() << "chattr +i is not available here";
  const auto use_cpu = ensure(family(), true);
  ASSERT_FALSE(use_cpu.has_value());
  EXPECT_EQ(use_cpu.error(), "Could not replace the old Family environment: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(env() / "lib" / "stuck"));
  // No log and no events: the old folder is removed before the log is opened or any progress is
  // reported.
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(EnvTest, UvMessageLeavesTheOldEnvironmentAlone) {
  // Without the override, the bridge tries the unreachable default source. The marker's older
  // fingerprint calls for a rebuild, but the old marker must stay untouched, so the download comes
  // before anything is cleared.
  ScopedEnv no_override("VOSSEL_UV", std::nullopt);
  write_file(marker(), bridge::write_env_marker({"an older recipe", bridge::TorchDevice::cpu, false}));
  const auto use_cpu = ensure(family(), true);
  ASSERT_FALSE(use_cpu.has_value());
  EXPECT_TRUE(use_cpu.error().starts_with("Could not download uv: Failed to connect to 127.0.0.1 port 9")) << use_cpu.error();
  EXPECT_EQ(read_file(marker()), bridge::write_env_marker({"an older recipe", bridge::TorchDevice::cpu, false}));
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

TEST_F(EnvTest, SetupLogThatCannotBeOpened) {
  // A plain file where the logs folder belongs makes creating the log fail. env() being gone shows
  // the old environment was already removed by then.
  write_file(data_ / "logs", "a file where the folder goes");
  write_file(env() / "old-file", "");
  const auto use_cpu = ensure(family(), true);
  ASSERT_FALSE(use_cpu.has_value());
  EXPECT_TRUE(use_cpu.error().starts_with("Could not create " + (data_ / "logs").string() + ": ")) << use_cpu.error();
  EXPECT_FALSE(fs::exists(env()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(EnvTest, NoDescriptorLeftToStartUv) {
  // Room for exactly one more descriptor: the log opens, nothing uv needs to start does.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto use_cpu = ensure(family(), true);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(use_cpu.has_value());
  EXPECT_EQ(use_cpu.error(), "Could not run uv: Too many open files (os error 24)");
  EXPECT_EQ(log(), "\n$ uv python install 3.12\n");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(EnvTest, FailedBuildsLeaveNoMarker) {
  const struct {
    const char* name;
    bridge::BridgeSpec spec;
    std::vector<std::pair<const char*, const char*>> switches;
    std::string message;  // "..." at the end: only its start is compared
    std::size_t uv_runs;
    std::string log_holds;
  } cases[] = {
      {"a step exits with code 2", family(), {{"FAKE_UV_FAIL", "3"}, {"FAKE_UV_SAY", "uv says hello"}},
       "Downloading PyTorch failed. Details:\nInstalled Python 3.12 (stand-in)", 3, "error: step 3 failed on purpose\n"},
      {"the interpreter cannot be started", family(), {{"FAKE_UV_SKIP", "all"}},
       "Could not start Python: No such file or directory (os error 2)", 5, "\n$ uv pip install"},
      {"no ok line", family({}, {"no_such_module"}), {},
       "The Family environment is incomplete. Details:\n...", 5, "No module named 'no_such_module'"},
      {"an ok line, then exit code 1", family({"exit-after-check"}, {"exit_after_check"}), {},
       "The Family environment is incomplete. Details:\n...", 5, "ok 2.11.0+cpu False\n"},
      {"exit code 0 and nothing printed", family({"quiet-exit"}, {"quiet_exit"}), {},
       "The Family environment is incomplete. Details:\n...", 5, " --no-deps quiet-exit\n"},
      {"output that is not UTF-8", family({"stray_bytes", "exit_after_check"}, {"stray_bytes", "exit_after_check"}), {},
       "The Family environment is incomplete. Details:\n", 5, "warning \xff\xfe\nok 2.11.0+cpu False\n"},
      {"the marker cannot be written", family({"marker_blocker"}, {"marker_blocker"}), {},
       "Is a directory (os error 21)", 5, "ok 2.11.0+cpu False\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data folder and no record, so counts and logs belong to that case
    // alone.
    fs::remove_all(data_);
    fs::remove(dir_.path() / "record");
    // Switches are scoped to one iteration and restored when it ends.
    ScopedEnv switches;
    for (const auto& [name, value] : c.switches) switches.set(name, value);
    // With FAKE_UV_FAIL=3, the third step, which downloads PyTorch, fails. Only three runs are
    // recorded, and the error carries the tail of the setup log, which includes FAKE_UV_SAY's
    // text.
    const auto use_cpu = ensure(c.spec, true);
    ASSERT_FALSE(use_cpu.has_value());
    if (c.message.ends_with("...")) {
      const std::string start = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(use_cpu.error().starts_with(start) && use_cpu.error().size() > start.size()) << use_cpu.error();
    } else if (c.message.starts_with("Downloading PyTorch failed")) {
      EXPECT_EQ(use_cpu.error(), "Downloading PyTorch failed. Details:\n" + bridge::bridge_log_tail(log_path()));
      EXPECT_NE(use_cpu.error().find("uv says hello"), std::string::npos);
    } else {
      EXPECT_EQ(use_cpu.error(), c.message);
    }
    EXPECT_EQ(records().size(), c.uv_runs);
    EXPECT_NE(log().find(c.log_holds), std::string::npos) << log();
    // Whatever the failure, no readable marker may remain.
    EXPECT_FALSE(bridge::read_env_marker(core::read_file(marker()).value_or("")).has_value());
  }
}

}  // namespace
