/*
 * Turns one BridgeSpec and the CPU or GPU choice into an environment recipe. That recipe is the
 * ordered set-up commands, a fingerprint string that sums up what they install, a Python one-liner
 * that checks the imports, and the marker text written after a check passes. The same build tag
 * feeds env_setup_steps and env_fingerprint, so any change to the steps' inputs also changes the
 * fingerprint. parse_import_check reads the one-liner's output, and read_env_marker, with the
 * TorchDevice codec, reads back what write_env_marker wrote. Nothing keeps state or runs a
 * process.
 */
#include "bridge/recipe.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace bridge {
namespace {

// The one tag names the torch wheel variant, the index subfolder and the fingerprint's torch part:
// for CPU, torch==2.11.0+cpu from PYTORCH_INDEX/cpu.
std::string_view build_tag(bool use_cpu) { return use_cpu ? "cpu" : "cu126"; }

// Takes any range of string-like elements; an empty range gives "".
template <class Texts>
std::string joined(const Texts& texts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += separator;
    out += text;
    first = false;
  }
  return out;
}

std::vector<std::string> pip_install_prefix() {
  // The placeholder, not a real path, keeps the steps independent of where the environment lives.
  return {"pip", "install", "--python", std::string(PYTHON_PLACEHOLDER)};
}

}  // namespace

std::string_view torch_device_word(TorchDevice device) { return device == TorchDevice::cuda ? "cuda" : "cpu"; }

TorchDevice device_for(bool use_cpu) { return use_cpu ? TorchDevice::cpu : TorchDevice::cuda; }

std::optional<TorchDevice> read_torch_device(std::string_view word) {
  if (word == "cuda") return TorchDevice::cuda;
  if (word == "cpu") return TorchDevice::cpu;
  return std::nullopt;
}

std::vector<SetupStep> env_setup_steps(const BridgeSpec& spec, bool use_cpu, std::string_view env_dir) {
  const std::string tag(build_tag(use_cpu));
  const std::string python(PYTHON_VERSION);

  // torch and torchaudio are pinned to the same version and tag, and come from the tag's own
  // index.
  SetupStep torch{pip_install_prefix(), "Downloading PyTorch"};
  torch.args.push_back(fmt::format("torch=={}+{}", TORCH_VERSION, tag));
  torch.args.push_back(fmt::format("torchaudio=={}+{}", TORCH_VERSION, tag));
  torch.args.push_back("--index-url");
  torch.args.push_back(fmt::format("{}/{}", PYTORCH_INDEX, tag));

  SetupStep base{pip_install_prefix(), "Downloading audio libraries"};
  base.args.insert(base.args.end(), BASE_PACKAGES.begin(), BASE_PACKAGES.end());

  SetupStep runtime{pip_install_prefix(), "Downloading the model runtime"};
  // Because of --no-deps, the family's packages pull in nothing themselves; their dependencies
  // must come from the torch and base steps.
  runtime.args.push_back("--no-deps");
  runtime.args.insert(runtime.args.end(), spec.pipPackages.begin(), spec.pipPackages.end());

  // The running order matters: Python must exist before venv uses it, and the environment must
  // exist before the pip steps target its interpreter.
  return {
      SetupStep{{"python", "install", python}, "Downloading Python"},
      SetupStep{{"venv", "--python", python, "--seed", std::string(env_dir)}, "Creating the Python environment"},
      std::move(torch),
      std::move(base),
      std::move(runtime),
  };
}

std::string env_fingerprint(const BridgeSpec& spec, bool use_cpu) {
  // For CPU with pipPackages {"a==1","b"}, this ends
  // "torch=2.11.0+cpu;base=numpy==2.5.4,...,wheel;packages=a==1,b". Order is kept, so reordering
  // the packages changes the fingerprint.
  return fmt::format("layout={};python={};torch={}+{};base={};packages={}", FINGERPRINT_LAYOUT, PYTHON_VERSION,
                     TORCH_VERSION, build_tag(use_cpu), joined(BASE_PACKAGES, ","), joined(spec.pipPackages, ","));
}

std::string import_check_script(const BridgeSpec& spec) {
  // CHECK_IMPORTS come first; a warmup name is added only when it is not already there. For
  // example, {"numpy","x"} adds just "x".
  std::vector<std::string> names(CHECK_IMPORTS.begin(), CHECK_IMPORTS.end());
  for (const auto& name : spec.warmupImports) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // "torch" is always imported, so torch.__version__ resolves. A passing run prints a line such as
  // "ok 2.11.0+cpu False".
  return fmt::format("import {}; print('ok', torch.__version__, torch.cuda.is_available())", joined(names, ", "));
}

std::optional<bool> parse_import_check(std::string_view output) {
  // The first line that starts with "ok " decides, and later ones are ignored. For example,
  // "warn\nok 2.11.0 True\r\n" gives true.
  while (true) {
    const auto end = output.find('\n');
    // Trimming also takes the carriage return of a CRLF break.
    const std::string_view line = core::trim_white_space(output.substr(0, end));
    if (line.starts_with("ok ")) return line.ends_with("True");
    // The last line has been checked with no "ok " line found; empty output ends here too, with
    // none.
    if (end == std::string_view::npos) return std::nullopt;
    output.remove_prefix(end + 1);
  }
}

std::string write_env_marker(const EnvMarker& marker) {
  // The doubled braces are fmt escapes. The fingerprint is JSON-quoted, while the device word and
  // fmt's true/false need no quoting.
  return fmt::format("{{\n  \"fingerprint\": {},\n  \"device\": \"{}\",\n  \"cudaAvailable\": {}\n}}",
                     core::json::quote(marker.fingerprint), torch_device_word(marker.device), marker.cudaAvailable);
}

std::optional<EnvMarker> read_env_marker(std::string_view bytes) {
  // Why a marker is unusable is never shown: it only means the environment is built again.
  auto marker = core::json::from_text<EnvMarker>(bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

}  // namespace bridge

namespace core::json {

// Reads a JSON string and then maps it; any word other than the two gives an error without a
// position.
Status Codec<bridge::TorchDevice>::read(Source& source, bridge::TorchDevice& out) {
  std::string word;
  // A value that is not a string fails in the string codec, and that error is passed on as it is.
  if (auto read = Codec<std::string>::read(source, word); !read) return read;
  const auto device = bridge::read_torch_device(word);
  if (!device) {
    return std::unexpected(Error{fmt::format("unknown variant `{}`, expected `cuda` or `cpu`", word), std::nullopt});
  }
  out = *device;
  return {};
}

}  // namespace core::json
