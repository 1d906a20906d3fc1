/*
 * Builds the fixed list of speech models the program offers, and describes each built-in Kokoro
 * voice by taking its id apart. For a voice, the first character picks a language from a table,
 * the second a gender, and the text after the first underscore becomes the display name.
 * model_catalog builds the whole list anew on each call, and find_model searches a fresh copy, so
 * callers never share entries.
 */
#include "core/catalog.h"

#include <algorithm>

#include "core/kokoro/engine.h"

namespace core {
namespace {

// The Windows note shared by several bridge entries; entries whose note differs spell it out in
// full.
constexpr const char* kPyTorchNote = "PyTorch. Uses an NVIDIA GPU when present, otherwise the CPU.";

// Maps the first character of a voice id to a language code and display name.
struct LanguageRow {
  char first;
  const char* code;
  const char* name;
};

// voice_info searches the whole table without stopping early; the first characters here are all
// distinct, so at most one row matches.
constexpr LanguageRow kVoiceLanguages[] = {
    {'a', "en-US", "English (US)"}, {'b', "en-GB", "English (UK)"}, {'e', "es", "Spanish"},
    {'f', "fr", "French"},          {'h', "hi", "Hindi"},           {'i', "it", "Italian"},
    {'j', "ja", "Japanese"},        {'p', "pt-BR", "Portuguese (Brazil)"}, {'z', "zh", "Chinese"},
};

// Upper-cases the first character. The ids are ASCII, so the full Unicode mapping reduces to this.
std::string capitalised(std::string_view text) {
  std::string out(text);
  // Only a leading a to z changes; an empty text, or one starting with a digit, capital or
  // non-ASCII byte, comes back unchanged.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Example: "bf_alpha" gives name "Alpha", language en-GB "English (UK)" from 'b', and gender
// female from 'f'. An id without an underscore, or ending in one, keeps the whole id as its name.
VoiceInfo voice_info(std::string_view id) {
  VoiceInfo voice;
  voice.id = id;
  const auto underscore = id.find('_');
  voice.name = underscore == std::string_view::npos || underscore + 1 == id.size()
                   ? std::string(id)
                   : capitalised(id.substr(underscore + 1));
  // Defaults for an id whose first character matches no row, an empty id included.
  voice.languageCode = "und";
  voice.languageName = "Other";
  for (const auto& row : kVoiceLanguages) {
    if (!id.empty() && id[0] == row.first) {
      voice.languageCode = row.code;
      voice.languageName = row.name;
    }
  }
  // The second character codes the gender; an id of one character or none has no gender and reads
  // as unknown.
  const char gender = id.size() > 1 ? id[1] : '\0';
  voice.gender = gender == 'f' ? "female" : gender == 'm' ? "male" : "unknown";
  return voice;
}

}  // namespace

// The return after the switch covers a value outside the three enumerators, for instance one made
// by a cast, and falls back to the coming-soon name.
std::string_view runtime_name(ModelRuntime runtime) {
  switch (runtime) {
    case ModelRuntime::bundled: return "bundled";
    case ModelRuntime::python_bridge: return "pythonBridge";
    case ModelRuntime::coming_soon: return "comingSoon";
  }
  return "comingSoon";
}

// Each entry lists CatalogEntry's fields in order: id, name, description, download size in GB
// (none only for the bundled model), runtime, bridge name, features and Windows note. Features not
// named stay false.
std::vector<CatalogEntry> model_catalog() {
  using enum ModelRuntime;
  return {
      {"kokoro", "Kokoro", "Fast, lightweight TTS with 54 built-in voices in 9 languages", std::nullopt,
       bundled, std::nullopt, {.presetVoices = true, .languageSelection = true, .speedControl = true},
       "Included with Vossel. Works offline."},
      {"chatterbox-turbo", "Chatterbox Turbo", "Fast English cloning with native paralinguistic tags",
       1.5f, python_bridge, "chatterbox", {.referenceCloning = true}, kPyTorchNote},
      {"chatterbox", "Chatterbox Multilingual", "Voice cloning across 23 languages", 3.4f, python_bridge,
       "chatterbox", {.referenceCloning = true, .languageSelection = true}, kPyTorchNote},
      {"qwen3-base", "Qwen3-TTS Base", "3s voice cloning, 10 languages", 1.7f, python_bridge, "qwen3",
       {.referenceCloning = true, .requiresReferenceTranscript = true, .languageSelection = true},
       kPyTorchNote},
      {"qwen3-voice-design", "Voice Design", "Design custom voices from natural-language descriptions",
       4.5f, python_bridge, "qwen3", {.languageSelection = true, .voiceDesign = true},
       "PyTorch. Uses an NVIDIA GPU when present, otherwise the CPU (slow)."},
      {"spark", "SparkTTS", "Zero-shot cloning with pitch and rate control", 2.7f, python_bridge, "qwen3",
       {.referenceCloning = true, .requiresReferenceTranscript = true, .languageSelection = true},
       kPyTorchNote},
      {"breeze-tts-2", "Breeze TTS 2",
       "Voice design, cloning, voice direction, and vocal events in English and Chinese", 7.63f,
       python_bridge, "qwen3",
       {.referenceCloning = true, .requiresReferenceTranscript = true, .styleInstruction = true,
        .voiceDesign = true},
       "PyTorch. An NVIDIA GPU is strongly recommended; the CPU works but is slow."},
      {"omnivoice", "OmniVoice", "Omnilingual zero-shot cloning across 600+ languages", 3.5f,
       python_bridge, "omnivoice",
       {.referenceCloning = true, .requiresReferenceTranscript = true, .languageSelection = true,
        .speedControl = true},
       kPyTorchNote},
      {"fish-s2-pro", "Fish Audio S2 Pro", "5B dual-AR model with voice cloning and expression tags", 11.0f,
       coming_soon, std::nullopt, {.referenceCloning = true, .speedControl = true},
       "Coming soon on Windows. The Mac runs it through the native s2.cpp engine, which has no tested "
       "Windows build yet."},
  };
}

// One VoiceInfo per id in the engine's list, kept in that list's order.
std::vector<VoiceInfo> kokoro_voices() {
  std::vector<VoiceInfo> voices;
  voices.reserve(KOKORO_VOICE_IDS.size());
  for (const auto id : KOKORO_VOICE_IDS) voices.push_back(voice_info(id));
  return voices;
}

// A linear search over a freshly built catalogue; the match is moved out of the temporary vector,
// which nothing else uses.
std::optional<CatalogEntry> find_model(std::string_view id) {
  for (auto& entry : model_catalog()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

// Defers to the engine's index lookup, so a voice counts as built in exactly when that lookup
// finds it.
bool is_kokoro_voice(std::string_view voice_id) {
  return kokoro_voice_index(voice_id).has_value();
}

}  // namespace core
