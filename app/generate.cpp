/*
 * Turns one generate request into WAV bytes. run_generate checks the model and the text, then
 * synthesises either with the bundled Kokoro engine, loaded once into shared state, or with an
 * installed bridge model. For a bridge model it posts to the family's server under the runner lock
 * and decodes the Base64 audio in the reply. A successful clip is copied into the last-clip slot
 * before it is returned, and generate_command_future parses the argument before handing the rest
 * to spawn_command_task.
 */
#include "app/generate.h"

#include <fmt/format.h>

#include "app/bridge_call.h"
#include "app/state.h"
#include "app/tasks.h"
#include "bridge/http.h"
#include "bridge/paths.h"
#include "bridge/protocol.h"
#include "bridge/registry.h"
#include "bridge/runner.h"
#include "core/catalog.h"
#include "core/fs.h"
#include "core/kokoro/engine.h"
#include "core/text.h"
#include "core/wav.h"

namespace app {
namespace {

using Clip = std::expected<std::vector<std::uint8_t>, std::string>;

// The shared engine, created on the first request; concurrent first requests wait here and only
// the first of them loads.
std::expected<std::shared_ptr<core::KokoroEngine>, std::string> shared_engine(AppState& state) {
  auto slot = state.kokoro_engine.lock();
  if (!slot) return std::unexpected(std::string(core::KOKORO_ENGINE_STOPPED_MESSAGE));
  if (**slot) return **slot;
  const auto model_dir = core::find_kokoro_model_dir(state.resource_dir);
  // A failed find or load leaves the slot empty, so a later request tries again.
  if (!model_dir) return std::unexpected(model_dir.error());
  auto engine = core::kokoro_load(*model_dir);
  if (!engine) return std::unexpected(engine.error());
  **slot = *engine;
  return *engine;
}

Clip generate_builtin(AppState& state, const GenerateRequest& request) {
  auto engine = shared_engine(state);
  if (!engine) return std::unexpected(engine.error());
  // Synthesis runs outside the slot's lock, on this request's own owner of the engine.
  const auto samples = core::kokoro_synthesize(*engine, request.text, request.voice, request.speed);
  if (!samples) return std::unexpected(samples.error());
  return core::encode_wav(*samples, static_cast<std::uint32_t>((*engine)->sample_rate));
}

// The /generate reply is read whole: one JSON document with a whole WAV file in Base64.
constexpr std::size_t generate_reply_limit = std::size_t{1} << 30;

// A body that broke off is a reply the JSON reader could not finish; a server that went silent is
// reported by the time-out alone.
std::string reply_read_failure(const bridge::ReadError& error) {
  return error.timed_out ? error.text : "Failed to read JSON: " + error.text;
}

Clip generate_locked(const BridgeModel& model, const core::CatalogEntry& entry, const GenerateRequest& request) {
  // Generate has no progress channel, so progress from the environment and server setup is
  // dropped.
  const auto port = ready_bridge_server(model, bridge::ignore_progress);
  if (!port) return std::unexpected(port.error());
  // The bridge would open the recording by a path cut short at the NUL.
  if (request.referenceAudioPath && core::has_nul(*request.referenceAudioPath)) {
    return std::unexpected(fmt::format("Could not read the reference audio: {}", core::nul_in_path_message));
  }
  // The inputs are built by position, so this order must follow GenerateInputs' members.
  const bridge::GenerateInputs inputs{request.text,          request.language,         request.referenceAudioPath,
                                      request.referenceText, request.voiceDesignPrompt, request.styleInstruction,
                                      request.speed};
  auto reply = bridge::post_bridge_json(bridge_address(*port, "/generate"),
                                        bridge::bridge_generate_request(*model.spec, entry.id, *model.files, inputs),
                                        generate_read_limit_seconds);
  // A failed post is reported through generate_error, and a reply that cannot be read or parsed
  // through unreadable_reply_error; decoding errors below pass unchanged.
  if (!reply) return std::unexpected(bridge::generate_error(entry, reply.error()));
  const auto body = reply->read_to_end(generate_reply_limit);
  if (!body) {
    return std::unexpected(bridge::unreadable_reply_error(entry, reply_read_failure(body.error())));
  }
  const auto parsed = bridge::parse_generate_reply(*body);
  if (!parsed) return std::unexpected(bridge::unreadable_reply_error(entry, parsed.error()));
  auto wav = bridge::decode_reply_audio(parsed->audioBase64);
  if (!wav) return std::unexpected(wav.error());
  return std::move(*wav);
}

Clip generate_with_bridge(AppState& state, const core::CatalogEntry& entry, const GenerateRequest& request) {
  // Only the registry is consulted at first, so an uninstalled model gets the download hint even
  // when the manifest is broken.
  auto paths = bridge::bridge_paths(state.data_dir, state.resource_dir);
  const auto installed = bridge::load_installed_models(paths.data_dir);
  if (!bridge::is_model_installed(installed, entry.id)) {
    return std::unexpected(fmt::format("Download {} first (Models, Download).", entry.name));
  }
  const auto model = find_bridge_model(std::move(paths), entry);
  if (!model) return std::unexpected(model.error());
  // The lock is taken after the checks, so they answer at once while another bridge job runs, and
  // it is held until generate_locked returns.
  auto runner = bridge::runner_lock().lock();
  if (!runner) return std::unexpected(std::string(bridge::runner_stopped_message));
  return generate_locked(*model, entry, request);
}

// Keeps a copy as the last clip (made before the lock, so the lock only covers the exchange).
Clip keep_clip(AppState& state, std::vector<std::uint8_t> wav) {
  std::vector<std::uint8_t> copy = wav;
  auto slot = state.last_wav.lock();
  if (!slot) return std::unexpected(std::string(audio_unavailable_message));
  **slot = std::move(copy);
  // If the slot is unusable, the clip is lost and the call fails although synthesis succeeded.
  return wav;
}

}  // namespace

std::expected<GenerateRequest, std::string> read_generate_request(const shell::Invoke& call) {
  const auto found = call.args.find("request");
  if (found == call.args.end()) {
    return std::unexpected(shell::invalid_args("request", "generate", shell::missing_key("generate", "request")));
  }
  // The argument is decoded through json_record(GenerateRequest), and its errors are wrapped the
  // same way as a missing key.
  auto request = core::json::from_value<GenerateRequest>(*found);
  if (!request) return std::unexpected(shell::invalid_args("request", "generate", request.error()));
  return request;
}

std::expected<std::vector<std::uint8_t>, std::string> run_generate(AppState& state, GenerateRequest request) {
  // The model is checked first, then blank text, then the runtime, so a coming-soon model given
  // blank text reports the blank text.
  const auto entry = core::find_model(request.modelId);
  if (!entry) return std::unexpected(std::string(core::unknown_model_message));
  if (core::is_blank(request.text)) return std::unexpected(std::string(core::KOKORO_BLANK_TEXT_MESSAGE));

  Clip clip;
  switch (entry->runtime) {
    // A coming-soon model answers with its windowsNote as the error.
    case core::ModelRuntime::coming_soon: return std::unexpected(entry->windowsNote);
    case core::ModelRuntime::bundled: clip = generate_builtin(state, request); break;
    case core::ModelRuntime::python_bridge:
      clip = generate_with_bridge(state, *entry, request);
      break;
  }
  // Failures skip keep_clip, so the previous last clip survives a failed generate.
  if (!clip) return clip;
  return keep_clip(state, std::move(*clip));
}

void generate_command_future(shell::Invoke call) {
  auto request = read_generate_request(call);
  if (!request) return call.responder->reject_text(request.error());
  // The parsed request moves into the task, and run_generate's bytes or message become the Outcome
  // the task answers with.
  spawn_command_task(std::move(call), [request = std::move(*request)](AppState& state) -> Outcome {
    return run_generate(state, request);
  });
}

}  // namespace app
