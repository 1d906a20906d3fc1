// Progress of bridge work (environment set-up, server start, model download), reported to the
// caller as it happens. install_model forwards each event to the page; generate drops them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace bridge {

struct InstallProgress {
  std::string stage;             // "setup", "starting" or "download"
  std::optional<float> percent;  // absent: no figure to show
  std::string message;           // shown to the user unchanged
};

// Called synchronously on the worker thread, in the order of the work; it cannot fail.
using ProgressSink = std::function<void(InstallProgress)>;

inline void ignore_progress(InstallProgress) {}

}  // namespace bridge
