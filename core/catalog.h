// The fixed model catalogue and the built-in Kokoro voices.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class ModelRuntime { bundled, python_bridge, coming_soon };

// The JSON name of a runtime: "bundled", "pythonBridge" or "comingSoon".
std::string_view runtime_name(ModelRuntime runtime);

struct ModelFeatures {
  bool presetVoices = false;
  bool referenceCloning = false;
  bool requiresReferenceTranscript = false;
  bool languageSelection = false;
  bool styleInstruction = false;
  bool voiceDesign = false;
  bool speedControl = false;
};

struct CatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::optional<float> downloadGb;
  ModelRuntime runtime = ModelRuntime::coming_soon;
  std::optional<std::string> bridge;
  ModelFeatures features;
  std::string windowsNote;
};

struct VoiceInfo {
  std::string id;
  std::string name;
  std::string languageCode;
  std::string languageName;
  std::string gender;
};

std::vector<CatalogEntry> model_catalog();
// The catalogue's entry with this id (exact match), or nothing.
std::optional<CatalogEntry> find_model(std::string_view id);
inline constexpr std::string_view unknown_model_message = "Unknown model.";
std::vector<VoiceInfo> kokoro_voices();
bool is_kokoro_voice(std::string_view voice_id);

}  // namespace core
