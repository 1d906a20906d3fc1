// A page call's body as the shell receives it: parsed to the argument object, then read by the
// argument readers of every command (the GenerateRequest included) and, for a generate request,
// turned into both bridge bodies.
#include "app/generate.h"
#include "bridge/protocol.h"
#include "fuzz/fuzz.h"
#include "shell/invoke.h"

namespace {

// The same reading as the shell: an empty body is no arguments, anything else must be an object.
std::optional<nlohmann::json> call_args(std::string_view body) {
  if (body.empty()) return nlohmann::json::object();
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return std::nullopt;
  return args;
}

void build_bodies(const app::GenerateRequest& request) {
  const bridge::GenerateInputs inputs{request.text,          request.language,          request.referenceAudioPath,
                                      request.referenceText, request.voiceDesignPrompt, request.styleInstruction,
                                      request.speed};
  const bridge::ModelFiles files{"org/repo", std::nullopt, std::nullopt};
  for (const char* id : {"omnivoice", "chatterbox"}) {
    bridge::BridgeSpec spec;
    spec.id = id;
    const auto body = bridge::bridge_generate_request(spec, request.modelId, files, inputs);
    const auto text = bridge::body_text(body);
    fuzz::require(nlohmann::json::accept(text), "a request body is JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = call_args(fuzz::text_of(data, size));
  if (!args) return 0;
  shell::Invoke call;
  call.command = "generate";
  call.args = std::move(*args);
  call.open_channel = [](std::uint64_t) -> std::shared_ptr<shell::Channel> { return nullptr; };

  for (const char* key : {"voice", "path", "modelId"}) (void)shell::string_arg(call, key);
  if (const auto speed = shell::number_arg(call, "speed")) fuzz::require(!std::isnan(*speed), "speeds are numbers");
  (void)shell::channel_arg(call, "onProgress");

  const auto found = call.args.find("request");
  if (found == call.args.end()) return 0;
  const auto request = core::json::from_value<app::GenerateRequest>(*found);
  if (request) build_bodies(*request);
  return 0;
}
