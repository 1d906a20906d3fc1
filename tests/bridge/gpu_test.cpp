/*
 * Checks the GPU probe, which runs the nvidia-smi found on PATH to query GPU names and combines
 * the answer with VOSSEL_TORCH_DEVICE. Shell scripts written into temporary folders play the tool.
 * The tests check that the first non-blank, trimmed line is taken as the name, and that only the
 * exact overrides "cpu" and "cuda" count. They check that probe_gpu runs the tool once per process
 * even across threads, and that a tool which hangs or floods is killed, reaped, and held to a time
 * limit and an output cap.
 */
#include "bridge/gpu.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fresh_process.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// A fake nvidia-smi, first on PATH, that records each call (arguments and standard input) and
// prints `output`.
class FakeSmi {
 public:
  FakeSmi(const std::string& output, int exit_code) {
    fs::create_directories(dir_.path() / "bin");
    test_support::write_file(dir_.path() / "out", output);
    const fs::path script = dir_.path() / "bin" / "nvidia-smi";
    // The script appends its arguments and the target of its standard input, joined by '|', to the
    // calls file. It then prints the out file and exits with the given code.
    test_support::write_file(script, "#!/bin/sh\necho \"$*|$(readlink /proc/self/fd/0)\" >> '" + calls_path().string() +
                                        "'\ncat '" + (dir_.path() / "out").string() + "'\nexit " +
                                        std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  // The fake's folder comes first, and the system folders follow so the script's sh, cat and
  // readlink still resolve.
  std::string path_value() const { return (dir_.path() / "bin").string() + ":/usr/bin:/bin"; }
  fs::path calls_path() const { return dir_.path() / "calls"; }
  std::string calls() const { return test_support::read_file(calls_path()); }

 private:
  TempDir dir_;
};

TEST(GpuProbe, ParsesTheToolsAnswerAndTheOverride) {
  const std::string name = "NVIDIA GeForce RTX 4090";
  const struct {
    const char* what;
    std::optional<std::string> output;  // nothing: no nvidia-smi on PATH
    int exit_code;
    std::optional<std::string> device;
    std::optional<std::string> gpu_name;
    bool use_cpu;
  } cases[] = {
      {"a name", name + "\n", 0, std::nullopt, name, false},
      {"blank line, padded name, second name", "\n   NVIDIA A100  \nNVIDIA T4\n", 0, std::nullopt, "NVIDIA A100", false},
      {"CRLF line ends", "NVIDIA T4\r\nNVIDIA A2\r\n", 0, std::nullopt, "NVIDIA T4", false},
      {"last line without a line feed", "  \nNVIDIA L4", 0, std::nullopt, "NVIDIA L4", false},
      {"non-zero exit", name + "\n", 9, std::nullopt, std::nullopt, true},
      {"no output", "", 0, std::nullopt, std::nullopt, true},
      {"only blanks", " \n\t\r\n", 0, std::nullopt, std::nullopt, true},
      {"invalid UTF-8 replaced", "NV\xFFX\n", 0, std::nullopt, "NV\xEF\xBF\xBDX", false},
      {"missing tool", std::nullopt, 0, std::nullopt, std::nullopt, true},
      {"GPU but cpu asked for", name + "\n", 0, "cpu", name, true},
      {"no GPU but cuda asked for", std::nullopt, 0, "cuda", std::nullopt, false},
      {"failing tool but cuda asked for", name, 1, "cuda", std::nullopt, false},
      {"CUDA is not cuda", std::nullopt, 0, "CUDA", std::nullopt, true},
      {"padded cpu ignored", name, 0, " cpu", name, false},
      {"gpu ignored", name, 0, "gpu", name, false},
      {"empty ignored", std::nullopt, 0, "", std::nullopt, true},
  };
  // Per the table, "cpu" forces CPU but still reports the name. "cuda" forces the GPU choice, and
  // the name is absent in both of its cases. Any other value, including "CUDA", " cpu", "gpu" and
  // "", leaves the decision to the tool's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeSmi> fake;
    TempDir empty;
    if (c.output) fake.emplace(*c.output, c.exit_code);
    // Without a fake, PATH holds only an empty folder, so nvidia-smi cannot be found.
    ScopedEnv env("PATH", fake ? fake->path_value() : empty.path().string());
    env.set("VOSSEL_TORCH_DEVICE", c.device);
    const bridge::GpuProbe probe = bridge::run_gpu_probe();
    EXPECT_EQ(probe.gpuName, c.gpu_name);
    EXPECT_EQ(probe.useCpu, c.use_cpu);
    if (fake) {
      // The tool must be run with standard input from /dev/null.
      EXPECT_EQ(fake->calls(), "--query-gpu=name --format=csv,noheader|/dev/null\n");
    }
  }
}

TEST(GpuProbe, RunsOncePerProcess) {
  FakeSmi fake("NVIDIA T4\n", 0);
  ScopedEnv env("PATH", fake.path_value());
  env.set("VOSSEL_TORCH_DEVICE", std::nullopt);
  // The fresh process means the once-per-process result has not been filled by earlier tests.
  // Eight threads must all get the same object's address.
  EXPECT_IN_FRESH_PROCESS({
    const bridge::GpuProbe* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &bridge::probe_gpu(); });
    for (auto& thread : threads) thread.join();
    for (const auto* probe : seen) EXPECT_EQ(probe, seen[0]);
    EXPECT_EQ(seen[0]->gpuName, "NVIDIA T4");
    EXPECT_FALSE(seen[0]->useCpu);
    // A later change of the variable is not seen, and the tool does not run again.
    env.set("VOSSEL_TORCH_DEVICE", "cpu");
    EXPECT_FALSE(bridge::probe_gpu().useCpu);
    EXPECT_EQ(fake.calls(), "--query-gpu=name --format=csv,noheader|/dev/null\n");
  });
}

// A fake nvidia-smi that runs `body` after noting its pid.
class ScriptedSmi {
 public:
  explicit ScriptedSmi(const std::string& body) {
    const fs::path script = dir_.path() / "bin" / "nvidia-smi";
    // $$ is the shell's pid. The bodies that use exec keep that pid, so the saved number
    // identifies the process that has to be gone.
    test_support::write_file(script, "#!/bin/sh\necho $$ > '" + pid_path().string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string path_value() const { return (dir_.path() / "bin").string() + ":/usr/bin:/bin"; }
  fs::path pid_path() const { return dir_.path() / "pid"; }
  pid_t pid() const { return std::stoi(test_support::read_file(pid_path())); }

 private:
  TempDir dir_;
};

// Signal 0 sends nothing and only checks the pid. ESRCH means no such process, so a child that is
// not yet reaped still counts as present.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The probe is bounded in time and output: a hanging tool is killed and reaped and counts as no
// GPU; of a flood only whole lines within the cap count.
TEST(GpuProbe, BoundsAToolThatHangsOrFloods) {
  using std::chrono::milliseconds;
  // Tools that end get a limit no loaded machine reaches; the others are cut at a short one.
  const milliseconds short_limit(1500), ample(60'000);
  const struct {
    const char* what;
    const char* body;
    milliseconds limit;
    std::optional<std::string> gpu_name;
  } cases[] = {
      {"never exits after a name", "echo 'NVIDIA T4'; exec sleep 600", short_limit, std::nullopt},
      {"closes its output, never exits", "exec >&- sleep 600", short_limit, std::nullopt},
      {"prints without end", "exec yes 'NVIDIA T4'", short_limit, std::nullopt},
      {"50 MB of lines, then exit 0", "yes 'NVIDIA T4' | head -c 50000000", ample, "NVIDIA T4"},
      {"a 50 MB line, then exit 0", "head -c 50000000 /dev/zero | tr '\\0' x", ample, std::nullopt},
      {"a name after 5000 blank bytes", "printf '%5000s\\nNVIDIA T4\\n' ''", ample, std::nullopt},
  };
  // The first three cases must time out. The flood cases exit normally, and only whole lines
  // within the cap count. A name that starts after 5000 blank bytes lies beyond the cap, so it is
  // dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSmi fake(c.body);
    ScopedEnv env("PATH", fake.path_value());
    env.set("VOSSEL_TORCH_DEVICE", std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    const bridge::GpuProbe probe = bridge::run_gpu_probe(c.limit);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(probe.gpuName, c.gpu_name);
    EXPECT_EQ(probe.useCpu, !c.gpu_name);
    // timedOut is set only for the short-limit cases. Output cut at the cap does not count as a
    // time-out.
    EXPECT_EQ(probe.timedOut, c.limit == short_limit);
    if (c.limit == short_limit) {
      // Ten seconds leaves room above the 1.5 s limit for killing and reaping the tool.
      EXPECT_LT(took, std::chrono::seconds(10)) << "the limit did not hold";
    }
    EXPECT_TRUE(gone(fake.pid())) << "the tool was left running or unreaped";
  }
}

// A tool killed at the limit did not answer, unless the override decides the device.
TEST(GpuProbe, ATimeOutIsToldApartUnlessTheOverrideDecides) {
  const std::optional<std::string> overrides[] = {std::nullopt, "cpu", "cuda", "CUDA"};
  for (const auto& device : overrides) {
    SCOPED_TRACE(device.value_or("(none)"));
    ScriptedSmi fake("exec sleep 600");
    ScopedEnv env("PATH", fake.path_value());
    env.set("VOSSEL_TORCH_DEVICE", device);
    const bridge::GpuProbe probe = bridge::run_gpu_probe(std::chrono::milliseconds(300));
    // An exact "cpu" or "cuda" override decides the device, so no time-out is reported. With no
    // override or the ignored "CUDA", the killed tool counts as no GPU.
    EXPECT_EQ(probe.timedOut, device != "cpu" && device != "cuda");
    EXPECT_EQ(probe.useCpu, device != "cuda");
  }
}

}  // namespace
