// The process's compute choice: asks nvidia-smi once for the GPU's name; VOSSEL_TORCH_DEVICE
// ("cuda" or "cpu", exactly) overrides whether bridges run on the CPU.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct GpuProbe {
  std::optional<std::string> gpuName;
  bool useCpu = true;
  // nvidia-smi was killed at the limit and VOSSEL_TORCH_DEVICE did not decide: useCpu is a guess.
  bool timedOut = false;
};

// The answer for this process: the first caller runs the probe, callers meanwhile wait for it,
// later callers read it. Never fails.
const GpuProbe& probe_gpu();

// How long nvidia-smi may run, and how much of its output is kept: a tool that hangs or floods
// must not hold up the model list. A tool over the limit is killed and counts as no GPU.
inline constexpr std::chrono::milliseconds gpu_probe_limit{10'000};
inline constexpr std::size_t gpu_probe_output_cap = 4096;

// Runs the probe now: `nvidia-smi --query-gpu=name --format=csv,noheader` from PATH, stdin from
// /dev/null, then the override. Only the first `gpu_probe_output_cap` bytes of standard output
// count, and only whole lines among them; standard error is dropped.
GpuProbe run_gpu_probe(std::chrono::milliseconds limit = gpu_probe_limit);

// The first line of nvidia-smi's output that is not blank, trimmed.
std::optional<std::string> first_gpu_name(std::string_view output);

}  // namespace bridge
