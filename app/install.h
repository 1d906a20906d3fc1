// The install_model command: one bridge model made usable, with its progress on the page's channel.
//
// The body checks the model against the catalogue and the manifest at once, then waits for the
// runner lock, makes the family's environment and server ready, asks the server for the model's
// files and forwards every line of its streamed answer. Only a stream that reported completion and
// then ended normally records the model in the installed-models registry.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "bridge/progress.h"
#include "shell/invoke.h"

namespace app {

struct AppState;

// Each wait for the server's download stream may last this long.
inline constexpr unsigned install_read_limit_seconds = 600;
// A progress line longer than this ends the install as a read error rather than growing without bound.
inline constexpr std::size_t install_line_limit = 1024 * 1024;

// The event as the channel carries it: {"stage":..,"percent":..,"message":..}, compact; a missing or
// non-finite percent is null.
std::string install_progress_json(const bridge::InstallProgress& event);

// Hands one event to the page. An event the page can no longer receive is lost; the caller goes on.
void send_install_progress(shell::Channel& channel, const bridge::InstallProgress& event);

// The blocking body; every event goes through `progress`, in order, on the calling thread.
std::expected<void, std::string> run_install_model(AppState& state, const std::string& model_id,
                                                   const bridge::ProgressSink& progress);

// The same with the events sent to the page's channel.
std::expected<void, std::string> run_install_model(AppState& state, const std::string& model_id,
                                                   shell::Channel& channel);

// Reads `modelId` and `onProgress`, runs the body on the blocking pool and answers the call with
// null or the command error.
void install_model_command_future(shell::Invoke call);

}  // namespace app
