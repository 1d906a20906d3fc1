#include "app/commands.h"

#include <fmt/format.h>

#include "app/generate.h"
#include "app/install.h"
#include "app/models_overview.h"
#include "app/state.h"
#include "app/tasks.h"
#include "core/catalog.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/kokoro/engine.h"

namespace app {
namespace {

using core::json::format_f32;
using core::json::quote;

std::string nullable(const std::optional<std::string>& text) { return text ? quote(*text) : "null"; }
std::string nullable(const std::optional<float>& value) { return value ? format_f32(*value) : "null"; }
std::string boolean(bool value) { return value ? "true" : "false"; }

std::string voice_json(const core::VoiceInfo& v) {
  return fmt::format(R"({{"id":{},"name":{},"languageCode":{},"languageName":{},"gender":{}}})", quote(v.id),
                     quote(v.name), quote(v.languageCode), quote(v.languageName), quote(v.gender));
}

std::string entry_json(const core::CatalogEntry& e) {
  const auto& f = e.features;
  return fmt::format(
      R"({{"id":{},"name":{},"description":{},"downloadGb":{},"runtime":{},"bridge":{},"features":{{)"
      R"("presetVoices":{},"referenceCloning":{},"requiresReferenceTranscript":{},"languageSelection":{},)"
      R"("styleInstruction":{},"voiceDesign":{},"speedControl":{}}},"windowsNote":{}}})",
      quote(e.id), quote(e.name), quote(e.description), nullable(e.downloadGb),
      quote(core::runtime_name(e.runtime)), nullable(e.bridge), boolean(f.presetVoices),
      boolean(f.referenceCloning), boolean(f.requiresReferenceTranscript), boolean(f.languageSelection),
      boolean(f.styleInstruction), boolean(f.voiceDesign), boolean(f.speedControl), quote(e.windowsNote));
}

template <class T, class F>
std::string json_array(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += each(item);
  }
  return out + "]";
}

void reject(shell::Responder& responder, std::string message) {
  responder.reject_json(command_error_to_value(command_error(std::move(message))));
}

void app_info(shell::Invoke& call, AppState& state) {
  call.responder->resolve_json(app_info_json(load_settings(state.data_dir)));
}

void save_preferences(shell::Invoke& call, AppState& state) {
  const auto voice = shell::string_arg(call, "voice");
  if (!voice) return call.responder->reject_text(voice.error());
  const auto speed = shell::number_arg(call, "speed");
  if (!speed) return call.responder->reject_text(speed.error());

  Settings settings = load_settings(state.data_dir);
  if (core::is_kokoro_voice(*voice)) settings.voice = *voice;
  // Clamp before narrowing: a double beyond float's range has no float value.
  settings.speed = static_cast<float>(std::clamp(*speed, 0.5, 2.0));
  if (auto saved = save_settings(state.data_dir, settings); !saved) {
    return reject(*call.responder, saved.error());
  }
  call.responder->resolve_json("null");
}

void export_wav(shell::Invoke& call, AppState& state) {
  const auto path = shell::string_arg(call, "path");
  if (!path) return call.responder->reject_text(path.error());
  auto clip = state.last_wav.lock();
  if (!clip) return reject(*call.responder, "Audio is unavailable.");
  if (!**clip) return reject(*call.responder, "Generate audio first.");
  // Held through the write, so the file is always one whole clip.
  const auto written = core::write_atomic(with_wav_extension(*path), ***clip);
  if (!written) return reject(*call.responder, "Could not save the WAV: " + written.error());
  call.responder->resolve_json("null");
}

enum class Inline { app_info, save_preferences, export_wav };

void run_inline(shell::Invoke call, Inline which) {
  const auto state = state_or_reject(call, *call.responder);
  if (!state) return;
  switch (which) {
    case Inline::app_info: return app_info(call, *state);
    case Inline::save_preferences: return save_preferences(call, *state);
    case Inline::export_wav: return export_wav(call, *state);
  }
}

}  // namespace

CommandError command_error(std::string message) { return CommandError{"error", std::move(message)}; }

std::string command_error_to_value(const CommandError& error) {
  return fmt::format(R"({{"code":{},"message":{}}})", quote(error.code), quote(error.message));
}

std::string app_info_json(const Settings& settings) {
  return fmt::format(R"({{"version":"0.1.0","voices":{},"models":{},"settings":{{"voice":{},"speed":{}}}}})",
                     json_array(core::kokoro_voices(), voice_json),
                     json_array(core::model_catalog(), entry_json), quote(settings.voice),
                     format_f32(settings.speed));
}

std::string with_wav_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const bool has_extension = name.size() > 1 && name.find('.', 1) != std::string_view::npos;
  return has_extension ? std::string(path) : std::string(path) + ".wav";
}

bool dispatch_command(shell::Invoke call) {
  const std::string_view name = call.command;
  if (name == "app_info") return run_inline(std::move(call), Inline::app_info), true;
  if (name == "save_preferences") return run_inline(std::move(call), Inline::save_preferences), true;
  if (name == "export_wav") return run_inline(std::move(call), Inline::export_wav), true;
  if (name == "generate") return generate_command_future(std::move(call)), true;
  if (name == "install_model") return install_model_command_future(std::move(call)), true;
  if (name == "models_overview") return models_overview_command_future(std::move(call)), true;
  return false;
}

}  // namespace app
