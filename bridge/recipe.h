// The recipe of a bridge family's Python environment: the five uv set-up steps, the fingerprint
// that sums them up, the import check, and the marker "vossel-env.json" that records a build which
// passed the check. Everything here is a pure function of built-in constants, one BridgeSpec and
// the GPU probe's useCpu; nothing starts a process or touches the network.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bridge/manifest.h"
#include "core/json.h"

namespace bridge {

inline constexpr std::string_view PYTHON_VERSION = "3.12";
inline constexpr std::string_view TORCH_VERSION = "2.11.0";
inline constexpr int FINGERPRINT_LAYOUT = 1;
inline constexpr std::string_view PYTORCH_INDEX = "https://download.pytorch.org/whl";
inline constexpr std::array<std::string_view, 13> BASE_PACKAGES = {
    "numpy==2.5.4",       "scipy==1.18.1",  "librosa==1.0.0",   "soundfile==0.14.0", "soxr==1.1.0",
    "scikit-learn==1.9.1", "pillow==13.0.0", "matplotlib==3.11.2", "colorama",         "requests",
    "packaging",          "setuptools",     "wheel"};
inline constexpr std::array<std::string_view, 6> CHECK_IMPORTS = {"torch",   "torchaudio", "fastapi",
                                                                  "uvicorn", "soundfile",  "numpy"};
// Stands for the environment's interpreter in step arguments; replaced before a step runs.
inline constexpr std::string_view PYTHON_PLACEHOLDER = "{python}";

// One uv invocation: the arguments after the program, and the name shown to the user.
struct SetupStep {
  std::vector<std::string> args;
  std::string label;
};

enum class TorchDevice { cuda, cpu };

// "cuda" or "cpu".
std::string_view torch_device_word(TorchDevice device);
TorchDevice device_for(bool use_cpu);
// Exactly "cuda" or "cpu"; nothing else is a device.
std::optional<TorchDevice> read_torch_device(std::string_view word);

struct EnvMarker {
  std::string fingerprint;
  TorchDevice device = TorchDevice::cpu;
  bool cudaAvailable = false;
};

constexpr auto json_record(std::type_identity<EnvMarker>) {
  using core::json::field;
  return core::json::record("EnvMarker", field("fingerprint", &EnvMarker::fingerprint),
                            field("device", &EnvMarker::device),
                            field("cudaAvailable", &EnvMarker::cudaAvailable));
}

// The five steps in running order; `env_dir` is the environment folder as text (step 2).
std::vector<SetupStep> env_setup_steps(const BridgeSpec& spec, bool use_cpu, std::string_view env_dir);

// "layout=1;python=3.12;torch=2.11.0+{tag};base={...};packages={pipPackages}", nothing sorted or
// escaped. The only inputs are the build tag and the family's pipPackages.
std::string env_fingerprint(const BridgeSpec& spec, bool use_cpu);

// The one-liner run with `python -I -X utf8 -c`: imports CHECK_IMPORTS and the family's
// warmupImports (first occurrence kept, case-sensitive), then prints an "ok " line.
std::string import_check_script(const BridgeSpec& spec);

// The verdict of the check's standard output: nothing when no trimmed line starts with "ok ",
// else whether the first such line ends with "True".
std::optional<bool> parse_import_check(std::string_view output);

// The marker file's text: pretty JSON, two-space indent, no line feed at the end.
std::string write_env_marker(const EnvMarker& marker);

// The marker in `bytes`, read by the strict record rules; nothing when they are not one.
std::optional<EnvMarker> read_env_marker(std::string_view bytes);

}  // namespace bridge

namespace core::json {
template <>
struct Codec<bridge::TorchDevice> {
  static Status read(Source& source, bridge::TorchDevice& out);
};
}  // namespace core::json
