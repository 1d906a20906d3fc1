// Provisioning of a bridge family's Python environment (data_dir/envs/<id>): trusted at once when
// its marker holds the current fingerprint, otherwise removed and built from nothing with uv, then
// checked with its own interpreter and marked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "bridge/gpu.h"
#include "bridge/manifest.h"
#include "bridge/paths.h"
#include "bridge/progress.h"
#include "bridge/recipe.h"
#include "bridge/uv.h"

namespace bridge {

// data_dir/envs/<id>
std::filesystem::path env_dir(const std::filesystem::path& data_dir, const BridgeSpec& spec);
// data_dir/envs/<id>/bin/python
std::filesystem::path env_python(const std::filesystem::path& data_dir, const BridgeSpec& spec);

// Makes the family's environment match the recipe for this process's compute choice and answers
// the device the family's server must run on. Progress events all have stage "setup". The caller
// holds the runner lock.
std::expected<TorchDevice, std::string> ensure_python_env(const BridgePaths& paths, const BridgeSpec& spec,
                                                          const ProgressSink& progress);

// The compute choice for building the family's environment: the probe's, except that a probe that
// timed out keeps the device of the environment already built (its marker), so that a slow
// nvidia-smi does not turn a GPU environment of several GB into a CPU one.
bool build_use_cpu(const std::filesystem::path& data_dir, const BridgeSpec& spec, const GpuProbe& probe);

// The same with the compute choice and the uv archive's source given (tests).
std::expected<TorchDevice, std::string> ensure_python_env(const BridgePaths& paths, const BridgeSpec& spec,
                                                          const ProgressSink& progress, bool use_cpu,
                                                          const UvSource& uv_source);

}  // namespace bridge
