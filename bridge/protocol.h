// The pure half of the local bridge protocol: the /install and /generate request bodies, the
// /generate reply and its audio, and the lines of the /install progress stream. Nothing here sends
// or receives; the HTTP client carries what these build and read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/manifest.h"
#include "core/catalog.h"
#include "core/json.h"

namespace bridge {

// ---- Requests -----------------------------------------------------------------------------------

// The members of the page's generate request that reach a bridge (its voice never does).
struct GenerateInputs {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> referenceAudioPath;
  std::optional<std::string> referenceText;
  std::optional<std::string> voiceDesignPrompt;
  std::optional<std::string> styleInstruction;
  float speed = 1.0f;
};

// The two-letter code of one of the 25 language names Chatterbox knows; exact match only.
std::optional<std::string> chatterbox_language_code(std::string_view name);

// The `language` member for a model: its own rule on the trimmed name, none when blank or when the
// model takes no language.
std::optional<std::string> bridge_language_arg(std::string_view model_id,
                                               const std::optional<std::string>& language);

// The /install body and the start of every /generate body. The "omnivoice" bridge gets only
// modelID and repoID; the others also revision ("main" when absent) and allowPatterns ([]).
nlohmann::json bridge_model_spec(const BridgeSpec& spec, std::string_view model_id, const ModelFiles& files);

// The /generate body: the model spec plus text, language and the voice inputs of the bridge's member
// set. Every member of the set is present; a missing value is null.
nlohmann::json bridge_generate_request(const BridgeSpec& spec, std::string_view model_id,
                                       const ModelFiles& files, const GenerateInputs& request);

// A body as sent: compact, members in ascending byte order of their names.
std::string body_text(const nlohmann::json& body);

// ---- The generate reply -------------------------------------------------------------------------

struct GenerateReply {
  std::string audioBase64;
  std::optional<std::uint32_t> sampleRate;  // read and held to its type, never used
};

// sampleRate may be left out of the positional form too.
constexpr auto json_record(std::type_identity<GenerateReply>) {
  using core::json::field;
  return core::json::record("GenerateReply", field("audioBase64", &GenerateReply::audioBase64),
                            field("sampleRate", &GenerateReply::sampleRate, core::json::defaulted));
}

// The whole reply body as one record; the error is "Failed to read JSON: " and the reader's
// description (with its position when known).
std::expected<GenerateReply, std::string> parse_generate_reply(std::string_view body);

// The WAV clip in the reply's audio text (trimmed of white space at both ends): at least 44 bytes
// that begin with "RIFF". Faults give "the model returned unreadable audio: {decoder's message}"
// or "the model returned audio that is not a WAV file".
std::expected<std::vector<std::uint8_t>, std::string> decode_reply_audio(const std::string& audio);

// "{name} could not generate: {error}": the post to /generate failed.
std::string generate_error(const core::CatalogEntry& entry, std::string error);

// "{name} sent an unreadable reply: {error}": the reply could not be read.
std::string unreadable_reply_error(const core::CatalogEntry& entry, std::string error);

// ---- The install progress stream ----------------------------------------------------------------

// One line of the /install reply. "error" and "complete" are the statuses with a meaning.
struct Progress {
  std::string status;
  std::optional<float> percent;  // passed on as it came, not limited to 0-100
  std::string message;
};

constexpr auto json_record(std::type_identity<Progress>) {
  using core::json::field;
  return core::json::record("Progress", field("status", &Progress::status),
                            field("percent", &Progress::percent, core::json::defaulted),
                            field("message", &Progress::message, core::json::defaulted));
}

// The line as a progress record, or none when it is anything else (blank, not JSON, another shape).
std::optional<Progress> read_progress(std::string_view line);

// "The download stopped: {cause}": reading the stream failed.
std::string download_stopped_error(std::string_view cause);

}  // namespace bridge
