/*
 * Provisions a bridge family's Python environment under data_dir/envs/<id>. ensure_python_env
 * first reads the marker file in that folder, and when its fingerprint matches the spec and
 * compute choice it answers the recorded device at once. Otherwise it gets uv, and build_env
 * deletes the old folder, runs each recipe step through uv into a setup log, then runs an import
 * check with the environment's own interpreter. The marker is written only after that check
 * passes, and it is deleted with the folder.
 */
#include "bridge/env.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bridge/env_vars.h"
#include "bridge/gpu.h"
#include "bridge/io.h"
#include "bridge/recipe.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace bridge {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view marker_name = "vossel-env.json";

// The marker's cudaAvailable when the marker is usable for this fingerprint.
std::optional<bool> trusted_marker(const fs::path& marker_path, std::string_view fingerprint) {
  // Any read or parse failure, or a fingerprint from another recipe or compute choice, yields
  // nullopt and so a full rebuild.
  const auto bytes = core::read_file(marker_path);
  if (!bytes) return std::nullopt;
  const auto marker = read_env_marker(*bytes);
  if (!marker || marker->fingerprint != fingerprint) return std::nullopt;
  return marker->cudaAvailable;
}

std::expected<void, std::string> remove_old_env(const fs::path& folder, const BridgeSpec& spec) {
  std::error_code error;
  // symlink_status does not follow a link, so a symlinked folder is itself removed rather than its
  // target; a missing folder is not an error.
  const auto status = fs::symlink_status(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("Could not replace the old {} environment: {}", spec.name,
                                       core::os_error_text(error.value())));
  }
  if (!fs::exists(status)) return {};
  fs::remove_all(folder, error);
  if (error) {
    return std::unexpected(fmt::format("Could not replace the old {} environment: {}", spec.name,
                                       core::os_error_text(error.value())));
  }
  return {};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing `from` is not expanded
  // again: replacing "ab" with "xab" in "ab-ab" gives "xab-xab".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct StepRun {
  const fs::path& uv;
  const fs::path& data_dir;
  int log;
};

// Runs one uv step with its output going straight into the setup log.
std::expected<core::ExitStatus, std::string> run_uv(const StepRun& run, const std::vector<std::string>& args) {
  core::Command command;
  command.program = run.uv.string();
  command.args = args;
  // uv keeps its managed Python and its cache under data_dir/runtime, uses only managed
  // interpreters and reads no config files.
  command.set_env = {
      {"UV_PYTHON_INSTALL_DIR", core::path_text(run.data_dir / "runtime" / "python")},
      {"UV_CACHE_DIR", core::path_text(run.data_dir / "runtime" / "cache")},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"UV_NO_CONFIG", "1"},
      {"UV_NO_PROGRESS", "1"},
  };
  command.remove_env = {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME"};
  command.in = core::Stdio::null();
  command.out = core::Stdio::to(run.log);
  command.err = core::Stdio::to(run.log);
  auto child = core::spawn(command);
  if (!child) return std::unexpected(fmt::format("Could not run uv: {}", child.error()));
  auto status = child->wait();
  if (!status) return std::unexpected(fmt::format("Could not run uv: {}", status.error()));
  // A non-zero exit comes back as a status, not an error; the caller turns it into a message with
  // the log tail.
  return *status;
}

float step_percent(std::size_t index, std::size_t count) {
  // Dividing by count + 1 leaves the last slot for the check: with 5 steps they report 0, 16.7,
  // 33.3, 50 and 66.7, the check 83.3, so setup never reports 100.
  return static_cast<float>(index) / static_cast<float>(count + 1) * 100.0f;
}

// Steps 1-5 of the recipe, then the check; gives the check's CUDA flag.
std::expected<bool, std::string> build_env(const BridgePaths& paths, const BridgeSpec& spec,
                                           const ProgressSink& progress, bool use_cpu, const fs::path& uv) {
  const fs::path folder = env_dir(paths.data_dir, spec);
  // The environment is always built from nothing; whatever an earlier or interrupted build left
  // goes first.
  if (auto removed = remove_old_env(folder, spec); !removed) return std::unexpected(removed.error());
  const fs::path log_path = bridge_log_path(paths.data_dir, spec.id + "-setup");
  auto log = open_bridge_log(log_path);
  if (!log) return std::unexpected(log.error());

  const std::string env_text = core::path_text(folder);
  const std::string python_text = core::path_text(env_python(paths.data_dir, spec));
  const auto steps = env_setup_steps(spec, use_cpu, env_text);
  const StepRun run{uv, paths.data_dir, log->get()};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const SetupStep& step = steps[i];
    progress(InstallProgress{"setup", step_percent(i, steps.size()),
                             fmt::format("{} ({} of {})", step.label, i + 1, steps.size())});
    std::vector<std::string> args;
    for (const auto& arg : step.args) args.push_back(replace_all(arg, PYTHON_PLACEHOLDER, python_text));
    (void)core::write_all(log->get(), fmt::format("\n$ uv {}\n", fmt::join(args, " ")));
    auto status = run_uv(run, args);
    if (!status) return std::unexpected(status.error());
    if (!status->success()) {
      return std::unexpected(fmt::format("{} failed. Details:\n{}", step.label, bridge_log_tail(log_path)));
    }
  }

  progress(InstallProgress{"setup", step_percent(steps.size(), steps.size()), "Checking the environment"});
  core::Command check;
  check.program = python_text;
  // -I isolates Python from user site-packages and PYTHON* variables, and -X utf8 turns on UTF-8
  // mode; the variables are those the bridge server itself receives.
  check.args = {"-I", "-X", "utf8", "-c", import_check_script(spec)};
  check.set_env = bridge_env_vars(paths, use_cpu);
  check.in = core::Stdio::null();
  auto ran = core::output(std::move(check));
  if (!ran) return std::unexpected(fmt::format("Could not start Python: {}", ran.error()));
  (void)core::write_all(log->get(), ran->out);
  (void)core::write_all(log->get(), ran->err);
  const auto cuda = parse_import_check(core::to_utf8_lossy(ran->out));
  // Both must hold: output that parses as a CUDA flag and a successful exit.
  if (!cuda || !ran->status.success()) {
    return std::unexpected(
        fmt::format("The {} environment is incomplete. Details:\n{}", spec.name, bridge_log_tail(log_path)));
  }
  return *cuda;
}

}  // namespace

fs::path env_dir(const fs::path& data_dir, const BridgeSpec& spec) { return data_dir / "envs" / spec.id; }

fs::path env_python(const fs::path& data_dir, const BridgeSpec& spec) {
  return env_dir(data_dir, spec) / "bin" / "python";
}

bool build_use_cpu(const fs::path& data_dir, const BridgeSpec& spec, const GpuProbe& probe) {
  // Only a timed-out probe consults the marker; its recorded device wins over the probe's guess,
  // and without a readable marker the guess stands.
  if (!probe.timedOut) return probe.useCpu;
  const auto bytes = core::read_file(env_dir(data_dir, spec) / marker_name);
  const auto marker = bytes ? read_env_marker(*bytes) : std::nullopt;
  return marker ? marker->device == TorchDevice::cpu : probe.useCpu;
}

std::expected<TorchDevice, std::string> ensure_python_env(const BridgePaths& paths, const BridgeSpec& spec,
                                                          const ProgressSink& progress) {
  return ensure_python_env(paths, spec, progress, build_use_cpu(paths.data_dir, spec, probe_gpu()),
                           official_uv_source());
}

std::expected<TorchDevice, std::string> ensure_python_env(const BridgePaths& paths, const BridgeSpec& spec,
                                                          const ProgressSink& progress, bool use_cpu,
                                                          const UvSource& uv_source) {
  // Computed from use_cpu as well as the spec; any difference from the stored fingerprint leads to
  // a rebuild.
  const std::string fingerprint = env_fingerprint(spec, use_cpu);
  const fs::path marker_path = env_dir(paths.data_dir, spec) / marker_name;
  if (const auto cuda_available = trusted_marker(marker_path, fingerprint)) return device_for(!*cuda_available);

  auto uv = ensure_uv(paths, progress, uv_source);
  if (!uv) return std::unexpected(uv.error());
  auto cuda = build_env(paths, spec, progress, use_cpu, *uv);
  if (!cuda) return std::unexpected(cuda.error());

  // A CPU build never claims CUDA, whatever its check printed.
  const EnvMarker marker{fingerprint, device_for(use_cpu), !use_cpu && *cuda};
  // Written only after a passing check, so a failed build leaves no marker and the next call
  // builds again.
  if (auto written = core::write_file(marker_path, write_env_marker(marker)); !written) {
    return std::unexpected(written.error());
  }
  // A GPU build whose check found no CUDA is answered like a CPU build, with device_for(true).
  return device_for(!marker.cudaAvailable);
}

}  // namespace bridge
