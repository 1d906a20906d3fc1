/*
 * Builds the JSON bodies that a bridge's /install and /generate endpoints take, and reads what
 * comes back: the generate reply, its base64 WAV audio, and the lines of the install progress
 * stream. bridge_model_spec supplies the common start of every body. bridge_generate_request adds
 * the text, the language that bridge_language_arg rewrites per model id, and the voice inputs, and
 * body_text turns either body into its sent form. On the reply side, parse_generate_reply reads
 * the whole body before decode_reply_audio checks the audio, and the error helpers put the catalog
 * entry's name in front. No function keeps state; each depends only on its arguments and the fixed
 * language table.
 */
#include "bridge/protocol.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "bridge/base64.h"
#include "core/text.h"

namespace bridge {

namespace {

// Compared with spec.id, the bridge family, and never with model_id: the family decides which
// members a body has.
constexpr std::string_view omnivoice = "omnivoice";

struct LanguageCode {
  std::string_view name;
  std::string_view code;
};

// Three English names share "en", so a code does not lead back to one name. The names are
// distinct, so the scan's first match is the only one.
constexpr std::array<LanguageCode, 25> chatterbox_languages{{
    {"Arabic", "ar"},    {"Danish", "da"},       {"German", "de"},       {"Greek", "el"},
    {"English", "en"},   {"English (US)", "en"}, {"English (UK)", "en"}, {"Spanish", "es"},
    {"Finnish", "fi"},   {"French", "fr"},       {"Hebrew", "he"},       {"Hindi", "hi"},
    {"Italian", "it"},   {"Japanese", "ja"},     {"Korean", "ko"},       {"Malay", "ms"},
    {"Dutch", "nl"},     {"Norwegian", "no"},    {"Polish", "pl"},       {"Portuguese", "pt"},
    {"Russian", "ru"},   {"Swedish", "sv"},      {"Swahili", "sw"},      {"Turkish", "tr"},
    {"Chinese", "zh"},
}};

// Removes the suffix as often as it repeats: "French (US) (US)" with " (US)" gives "French".
std::string_view strip_trailing(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// A trimmed optional text, or null when it is absent or blank.
nlohmann::json trimmed_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  // Trimming comes before the blank test, so "   " gives null and not an empty string.
  const auto trimmed = core::trim_white_space(*value);
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

// Unlike trimmed_or_null, it keeps the text as it is; the language it carries was already trimmed
// by bridge_language_arg.
nlohmann::json text_or_null(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Case-sensitive and whole-name: "english" or " English" gives none, so callers trim first.
std::optional<std::string> chatterbox_language_code(std::string_view name) {
  for (const auto& entry : chatterbox_languages) {
    if (entry.name == name) return std::string(entry.code);
  }
  return std::nullopt;
}

std::optional<std::string> bridge_language_arg(std::string_view model_id,
                                               const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const auto name = core::trim_white_space(*language);
  if (name.empty()) return std::nullopt;
  // For example, "English (UK)" gives "en", and a name outside the table gives none, which the
  // body sends as null.
  if (model_id == "chatterbox") return chatterbox_language_code(name);
  if (model_id == "qwen3-base" || model_id == "qwen3-voice-design") return std::string(name);
  // " (US)" is stripped first, then " (UK)": "English (US)" gives "English".
  if (model_id == "omnivoice") return std::string(strip_trailing(strip_trailing(name, " (US)"), " (UK)"));
  // Any other model id takes no language.
  return std::nullopt;
}

nlohmann::json bridge_model_spec(const BridgeSpec& spec, std::string_view model_id, const ModelFiles& files) {
  nlohmann::json body = nlohmann::json::object();
  body["modelID"] = std::string(model_id);
  body["repoID"] = files.repoID;
  // An omnivoice body stops after the two ids, so revision and allowPatterns never appear in it.
  if (spec.id == omnivoice) return body;
  body["revision"] = files.revision.value_or("main");
  body["allowPatterns"] = files.allowPatterns.value_or(std::vector<std::string>{});
  return body;
}

nlohmann::json bridge_generate_request(const BridgeSpec& spec, std::string_view model_id,
                                       const ModelFiles& files, const GenerateInputs& request) {
  // Starting from the model spec makes /generate name the model exactly as /install did.
  nlohmann::json body = bridge_model_spec(spec, model_id, files);
  body["text"] = request.text;
  body["language"] = text_or_null(bridge_language_arg(model_id, request.language));
  body["refAudioPath"] = trimmed_or_null(request.referenceAudioPath);
  body["refText"] = trimmed_or_null(request.referenceText);
  // Other families get voiceDesignPrompt, styleInstruction and an empty options object but no
  // speed; omnivoice gets speed and none of those three.
  if (spec.id != omnivoice) {
    body["voiceDesignPrompt"] = trimmed_or_null(request.voiceDesignPrompt);
    body["styleInstruction"] = trimmed_or_null(request.styleInstruction);
    body["options"] = nlohmann::json::object();
  } else if (std::isfinite(request.speed)) {
    // Widened exactly: 1.1f travels as 1.100000023841858, not as "1.1".
    body["speed"] = static_cast<double>(request.speed);
  } else {
    // NaN and infinity have no JSON number form, so they are sent as null.
    body["speed"] = nullptr;
  }
  return body;
}

std::string body_text(const nlohmann::json& body) {
  // An indent of -1 makes it compact, and ensure_ascii false leaves UTF-8 as it is. Invalid UTF-8
  // is replaced instead of raising an exception. The ascending member order comes from
  // nlohmann::json's default map-backed objects.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<GenerateReply, std::string> parse_generate_reply(std::string_view body) {
  auto reply = core::json::from_text<GenerateReply>(body);
  if (!reply) return std::unexpected("Failed to read JSON: " + reply.error());
  return reply;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_reply_audio(const std::string& audio) {
  // The text is trimmed before decoding, so a trailing line feed in the reply is harmless.
  auto bytes = decode_base64(core::trim_white_space(audio));
  if (!bytes) return std::unexpected("the model returned unreadable audio: " + bytes.error());
  // Only the first four bytes are compared; past the 44-byte minimum, nothing more of the header
  // is looked at.
  if (bytes->size() < 44 || std::memcmp(bytes->data(), "RIFF", 4) != 0) {
    return std::unexpected(std::string("the model returned audio that is not a WAV file"));
  }
  return bytes;
}

std::string generate_error(const core::CatalogEntry& entry, std::string error) {
  return fmt::format("{} could not generate: {}", entry.name, std::move(error));
}

std::string unreadable_reply_error(const core::CatalogEntry& entry, std::string error) {
  return fmt::format("{} sent an unreadable reply: {}", entry.name, std::move(error));
}

std::optional<Progress> read_progress(std::string_view line) {
  const auto trimmed = core::trim_white_space(line);
  // Blank lines, such as keep-alive breaks, are skipped without an attempt to parse them.
  if (trimmed.empty()) return std::nullopt;
  auto progress = core::json::from_text<Progress>(trimmed);
  // The parser's message is dropped, so to the caller a malformed line looks the same as a blank
  // one.
  if (!progress) return std::nullopt;
  return std::move(*progress);
}

std::string download_stopped_error(std::string_view cause) {
  return fmt::format("The download stopped: {}", cause);
}

}  // namespace bridge
