// The process's compute choice: asks nvidia-smi once for the GPU's name; VOSSEL_TORCH_DEVICE
// ("cuda" or "cpu", exactly) overrides whether bridges run on the CPU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct GpuProbe {
  std::optional<std::string> gpuName;
  bool useCpu = true;
};

// The answer for this process: the first caller runs the probe, callers meanwhile wait for it,
// later callers read it. Never fails.
const GpuProbe& probe_gpu();

// Runs the probe now: `nvidia-smi --query-gpu=name --format=csv,noheader` from PATH, stdin from
// /dev/null, then the override.
GpuProbe run_gpu_probe();

// The first line of nvidia-smi's output that is not blank, trimmed.
std::optional<std::string> first_gpu_name(std::string_view output);

}  // namespace bridge
