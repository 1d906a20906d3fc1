// The environment that every Python process of a bridge receives: the environment check after a
// build and the bridge server itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/paths.h"

namespace bridge {

// The ten (name, value) pairs, always in the same order; only VOSSEL_TORCH_DEVICE depends on
// use_cpu ("cpu" or "cuda"). Folders are absolute, resolved against the working folder. BREEZE_SRC
// and VOSSEL_SPARKTTS_SRC name vendor/<name> of the bridges folder when that is a folder, else
// sources/<name> of the data folder, where the model's first install fetches it. Nothing is created.
std::vector<std::pair<std::string, std::string>> bridge_env_vars(const BridgePaths& paths, bool use_cpu);

}  // namespace bridge
