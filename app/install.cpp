/*
 * Carries out install_model. run_install_model checks the catalogue and manifest, takes the runner
 * lock and hands off to install_locked, which readies the server, posts /install, follows the
 * stream through follow_download and then updates the registry. Progress goes to a ProgressSink;
 * the channel overload wraps the page's channel in a sink that swallows send failures.
 */
#include "app/install.h"

#include <cmath>

#include <fmt/format.h>

#include "app/bridge_call.h"
#include "app/state.h"
#include "app/tasks.h"
#include "bridge/http.h"
#include "bridge/protocol.h"
#include "bridge/registry.h"
#include "bridge/runner.h"
#include "core/json.h"

namespace app {
namespace {

using Installed = std::expected<void, std::string>;

// Forwards the server's lines until the stream ends. True when it reported completion; the
// message for the user when it failed or reported an error.
std::expected<bool, std::string> follow_download(bridge::BridgeReply& reply, const std::string& name,
                                                 const bridge::ProgressSink& progress) {
  // Completion is sticky: a complete event followed by more lines still counts, but an error event
  // after it still fails the install.
  bool complete = false;
  while (true) {
    auto line = reply.read_line(install_line_limit);
    // A read error ends the install with the text download_stopped_error builds from it.
    if (!line) return std::unexpected(bridge::download_stopped_error(line.error().text));
    // An empty optional marks the end of the stream; returning false here, with no complete event
    // seen, becomes the "ended early" message.
    if (!*line) return complete;
    auto event = bridge::read_progress(**line);
    // Lines that read_progress cannot parse are skipped and not forwarded.
    if (!event) continue;
    if (event->status == "error") return std::unexpected("Downloading " + name + " failed: " + event->message);
    if (event->status == "complete") complete = true;
    // Every forwarded event, the complete one included, carries the stage "download", whatever
    // status the server sent.
    progress({"download", event->percent, std::move(event->message)});
  }
}

// Everything after the runner lock is taken; the caller holds it.
Installed install_locked(const BridgeModel& model, const core::CatalogEntry& entry,
                         const bridge::ProgressSink& progress) {
  const auto port = ready_bridge_server(model, progress);
  if (!port) return std::unexpected(port.error());
  // A 0 percent event is sent before the request is posted, so the page shows the download
  // starting.
  progress({"download", 0.0f, "Downloading " + entry.name});
  auto reply = bridge::post_bridge_json(bridge_address(*port, "/install"),
                                        bridge::bridge_model_spec(*model.spec, entry.id, *model.files),
                                        install_read_limit_seconds);
  if (!reply) return std::unexpected(reply.error());
  const auto complete = follow_download(*reply, entry.name, progress);
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return std::unexpected("The " + entry.name + " download ended early. Try again.");

  // The registry is updated only after a complete stream; a save failure becomes the install's
  // error although the files were downloaded.
  auto installed = bridge::load_installed_models(model.paths.data_dir);
  bridge::mark_model_installed(installed, entry.id);
  if (auto saved = bridge::save_installed_models(model.paths.data_dir, installed); !saved) return saved;
  return {};
}

}  // namespace

std::string install_progress_json(const bridge::InstallProgress& event) {
  using core::json::quote;
  const bool figure = event.percent && std::isfinite(*event.percent);
  return fmt::format(R"({{"stage":{},"percent":{},"message":{}}})", quote(event.stage),
                     figure ? core::json::format_f32(*event.percent) : "null", quote(event.message));
}

void send_install_progress(shell::Channel& channel, const bridge::InstallProgress& event) {
  try {
    channel.send(install_progress_json(event));
  } catch (...) {
    // Progress is advisory: the install goes on and its result still reaches the call.
  }
}

Installed run_install_model(AppState& state, const std::string& model_id, const bridge::ProgressSink& progress) {
  const auto entry = core::find_model(model_id);
  if (!entry) return std::unexpected(std::string(core::unknown_model_message));
  // A bundled model and a coming-soon model both get their windowsNote as the error.
  if (entry->runtime != core::ModelRuntime::python_bridge) return std::unexpected(entry->windowsNote);
  const auto model = find_bridge_model(bridge::bridge_paths(state.data_dir, state.resource_dir), *entry);
  if (!model) return std::unexpected(model.error());

  // Checks above answer at once even while another install runs; from here on one at a time.
  auto runner = bridge::runner_lock().lock();
  if (!runner) return std::unexpected(std::string(bridge::runner_stopped_message));
  return install_locked(*model, *entry, progress);
}

Installed run_install_model(AppState& state, const std::string& model_id, shell::Channel& channel) {
  // The lambda holds the channel by reference, so the channel must outlive this call; each event
  // is sent as it arrives.
  return run_install_model(state, model_id,
                           [&channel](bridge::InstallProgress event) { send_install_progress(channel, event); });
}

void install_model_command_future(shell::Invoke call) {
  auto model_id = shell::string_arg(call, "modelId");
  if (!model_id) return call.responder->reject_text(model_id.error());
  auto channel = shell::channel_arg(call, "onProgress");
  if (!channel) return call.responder->reject_text(channel.error());
  // The channel is moved into the task's lambda, so it lives as long as the task that sends on it.
  spawn_command_task(std::move(call), [model_id = std::move(*model_id), channel = std::move(*channel)](
                                          AppState& state) -> Outcome {
    if (auto installed = run_install_model(state, model_id, *channel); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    return JsonReply{"null"};
  });
}

}  // namespace app
