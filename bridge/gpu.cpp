#include "bridge/gpu.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/process.h"
#include "core/text.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

struct ToolAnswer {
  std::string out;  // at most gpu_probe_output_cap bytes
  bool cut = false;  // the tool printed more than that
};

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

// Reads standard output until it closes or the deadline passes; bytes past the cap are drained
// and dropped so that the tool is never blocked on a full pipe.
ToolAnswer read_capped(int fd, Clock::time_point deadline) {
  ToolAnswer answer;
  char buffer[16384];
  while (Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, millis_until(deadline));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = gpu_probe_output_cap - answer.out.size();
    const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
    answer.out.append(buffer, kept);
    if (kept < static_cast<std::size_t>(n)) answer.cut = true;
  }
  return answer;
}

struct SmiAnswer {
  std::optional<std::string> name;
  bool timed_out = false;
};

// The status when the tool ended by the deadline; otherwise it is killed and reaped.
std::optional<core::ExitStatus> wait_until(core::Child& child, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const auto status = child.try_wait();
    if (!status) break;
    if (*status) return **status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child.kill();
  (void)child.wait();
  return std::nullopt;
}

SmiAnswer ask_nvidia_smi(std::chrono::milliseconds limit) {
  core::Command command;
  command.program = "nvidia-smi";
  command.args = {"--query-gpu=name", "--format=csv,noheader"};
  command.in = core::Stdio::null();
  command.out = core::Stdio::piped();
  command.err = core::Stdio::null();
  auto child = core::spawn(command);
  if (!child) return {};
  const auto deadline = Clock::now() + limit;
  ToolAnswer answer = read_capped(child->stdout_pipe().get(), deadline);
  child->stdout_pipe().reset();
  const auto status = wait_until(*child, deadline);
  if (!status) return {std::nullopt, true};
  if (!status->success()) return {};
  // A line cut by the cap is not a name.
  if (answer.cut) {
    const auto last_line_feed = answer.out.rfind('\n');
    answer.out.resize(last_line_feed == std::string::npos ? 0 : last_line_feed);
  }
  return {first_gpu_name(answer.out)};
}

}  // namespace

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

GpuProbe run_gpu_probe(std::chrono::milliseconds limit) {
  GpuProbe probe;
  const SmiAnswer answer = ask_nvidia_smi(limit);
  probe.gpuName = answer.name;
  probe.useCpu = !probe.gpuName.has_value();
  probe.timedOut = answer.timed_out;
  if (const char* device = std::getenv("VOSSEL_TORCH_DEVICE"); device != nullptr) {
    const std::string_view value = device;
    if (value == "cuda" || value == "cpu") probe.timedOut = false;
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
