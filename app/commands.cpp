/*
 * Builds the page's JSON replies by hand and routes commands by name through a fixed table.
 * app_info, save_preferences and export_wav run inline once state_or_reject yields the AppState;
 * generate, install_model and models_overview go to their own *_command_future functions. Settings
 * are loaded from the data folder on each call, and export_wav writes the clip that generate last
 * kept in the shared state.
 */
#include "app/commands.h"

#include <algorithm>
#include <array>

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

// An absent value becomes the JSON literal null and a present one a quoted string or an f32
// number, so the result drops straight into a format slot.
std::string nullable(const std::optional<std::string>& text) { return text ? quote(*text) : "null"; }
std::string nullable(const std::optional<float>& value) { return value ? format_f32(*value) : "null"; }
std::string boolean(bool value) { return value ? "true" : "false"; }

std::string voice_json(const core::VoiceInfo& v) {
  return fmt::format(R"({{"id":{},"name":{},"languageCode":{},"languageName":{},"gender":{}}})", quote(v.id),
                     quote(v.name), quote(v.languageCode), quote(v.languageName), quote(v.gender));
}

// The field names and nesting are what the page reads; downloadGb and bridge may be null, and
// every string is escaped through quote.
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

// Joins each(item) with commas between brackets: out holds only "[" until the first item, so no
// comma leads, and an empty vector gives "[]".
template <class T, class F>
std::string json_array(const std::vector<T>& items, F each) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += each(item);
  }
  return out + "]";
}

void app_info(shell::Invoke& call, AppState& state) {
  answer(*call.responder, JsonReply{app_info_json(load_settings(state.data_dir))});
}

Outcome store_preferences(AppState& state, const std::string& voice, double speed) {
  Settings settings = load_settings(state.data_dir);
  // An unknown voice is dropped and the stored one kept, and the call still succeeds.
  if (core::is_kokoro_voice(voice)) settings.voice = voice;
  // Clamp before narrowing: a double beyond float's range has no float value.
  settings.speed = static_cast<float>(std::clamp(speed, 0.5, 2.0));
  if (auto saved = save_settings(state.data_dir, settings); !saved) return std::unexpected(saved.error());
  return JsonReply{"null"};
}

void save_preferences(shell::Invoke& call, AppState& state) {
  const auto voice = shell::string_arg(call, "voice");
  if (!voice) return call.responder->reject_text(voice.error());
  const auto speed = shell::number_arg(call, "speed");
  if (!speed) return call.responder->reject_text(speed.error());
  answer(*call.responder, store_preferences(state, *voice, *speed));
}

Outcome write_last_clip(AppState& state, const std::string& path) {
  auto clip = state.last_wav.lock();
  // The lock fails when the slot can no longer be used; an empty slot means no clip has been kept
  // yet.
  if (!clip) return std::unexpected(std::string(audio_unavailable_message));
  if (!**clip) return std::unexpected(std::string("Generate audio first."));
  // Held through the write, so the file is always one whole clip.
  const auto written = core::write_atomic(with_wav_extension(path), ***clip);
  if (!written) return std::unexpected("Could not save the WAV: " + written.error());
  return JsonReply{"null"};
}

void export_wav(shell::Invoke& call, AppState& state) {
  const auto path = shell::string_arg(call, "path");
  if (!path) return call.responder->reject_text(path.error());
  answer(*call.responder, write_last_clip(state, *path));
}

// The commands that answer on the main thread: quick reads and writes of small files.
template <void (*Body)(shell::Invoke&, AppState&)>
void run_inline(shell::Invoke call) {
  // Without state the body is skipped; state_or_reject is given the responder so it can answer the
  // call.
  const auto state = state_or_reject(call, *call.responder);
  if (!state) return;
  Body(call, *state);
}

struct Command {
  std::string_view name;
  void (*run)(shell::Invoke call);
};

// Names match call.command exactly, and a new command needs the array's size raised as well as its
// row.
constexpr std::array<Command, 6> commands{{
    {"app_info", run_inline<app_info>},
    {"save_preferences", run_inline<save_preferences>},
    {"export_wav", run_inline<export_wav>},
    {"generate", generate_command_future},
    {"install_model", install_model_command_future},
    {"models_overview", models_overview_command_future},
}};

}  // namespace

std::string command_error_value(std::string_view message) {
  return fmt::format(R"({{"code":"error","message":{}}})", quote(message));
}

std::string app_info_json(const Settings& settings) {
  // VOSSEL_VERSION is placed between literal quotes without passing through quote, unlike every
  // other string here.
  return fmt::format(R"({{"version":"{}","voices":{},"models":{},"settings":{{"voice":{},"speed":{}}}}})",
                     VOSSEL_VERSION, json_array(core::kokoro_voices(), voice_json),
                     json_array(core::model_catalog(), entry_json), quote(settings.voice),
                     format_f32(settings.speed));
}

// Only '/' separates components: "out/clip" gives "out/clip.wav", "dir.v2/clip" gives
// "dir.v2/clip.wav", and "take.mp3" is kept as it is.
std::string with_wav_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The search starts at index 1, so ".bashrc" counts as having no extension and becomes
  // ".bashrc.wav"; a one-character name never has one.
  const bool has_extension = name.size() > 1 && name.find('.', 1) != std::string_view::npos;
  return has_extension ? std::string(path) : std::string(path) + ".wav";
}

bool dispatch_command(shell::Invoke call) {
  const auto found = std::ranges::find(commands, std::string_view(call.command), &Command::name);
  if (found == commands.end()) return false;
  found->run(std::move(call));
  return true;
}

}  // namespace app
