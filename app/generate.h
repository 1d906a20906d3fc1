// The generate command: one request from the page, one WAV clip back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/invoke.h"
#include "core/json.h"

namespace app {

struct AppState;

// Each wait for the bridge's answer (above all while it synthesises) may last this long.
inline constexpr unsigned generate_read_limit_seconds = 1800;

struct GenerateRequest {
  std::string modelId;
  std::string text;
  std::string voice;
  float speed = 1.0f;
  std::optional<std::string> language;
  std::optional<std::string> referenceAudioPath;
  std::optional<std::string> referenceText;
  std::optional<std::string> voiceDesignPrompt;
  std::optional<std::string> styleInstruction;
};

constexpr auto json_record(std::type_identity<GenerateRequest>) {
  using core::json::field;
  return core::json::record(
      "GenerateRequest", field("modelId", &GenerateRequest::modelId), field("text", &GenerateRequest::text),
      field("voice", &GenerateRequest::voice), field("speed", &GenerateRequest::speed),
      field("language", &GenerateRequest::language),
      field("referenceAudioPath", &GenerateRequest::referenceAudioPath),
      field("referenceText", &GenerateRequest::referenceText),
      field("voiceDesignPrompt", &GenerateRequest::voiceDesignPrompt),
      field("styleInstruction", &GenerateRequest::styleInstruction));
}

// The `request` argument, or the shell's argument text to reject the call with.
std::expected<GenerateRequest, std::string> read_generate_request(const shell::Invoke& call);

// The blocking body: the WAV bytes (also kept as the last clip) or the message to reject with.
std::expected<std::vector<std::uint8_t>, std::string> run_generate(AppState& state, GenerateRequest request);

// Reads the argument, runs the body on the blocking pool and answers the call.
void generate_command_future(shell::Invoke call);

}  // namespace app
