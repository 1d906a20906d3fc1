#include "bridge/gpu.h"

#include <cstdlib>
#include <string_view>

#include "bridge/io.h"
#include "bridge/process.h"
#include "core/text.h"

namespace bridge {

std::optional<std::string> first_gpu_name(std::string_view output) {
  const std::string text = core::to_utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = core::trim_white_space(rest.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

GpuProbe run_gpu_probe() {
  GpuProbe probe;
  Command command;
  command.program = "nvidia-smi";
  command.args = {"--query-gpu=name", "--format=csv,noheader"};
  command.in = Stdio::null();
  if (const auto ran = output(std::move(command)); ran && ran->status.success()) {
    probe.gpuName = first_gpu_name(ran->out);
  }
  probe.useCpu = !probe.gpuName.has_value();
  if (const char* device = std::getenv("VOSSEL_TORCH_DEVICE"); device != nullptr) {
    const std::string_view value = device;
    if (value == "cuda") probe.useCpu = false;
    if (value == "cpu") probe.useCpu = true;
  }
  return probe;
}

const GpuProbe& probe_gpu() {
  // Initialised once; concurrent first callers wait for the one run.
  static const GpuProbe probe = run_gpu_probe();
  return probe;
}

}  // namespace bridge
