// A bridge's /generate reply body: the record, then its audio.
#include "bridge/protocol.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = bridge::parse_generate_reply(fuzz::text_of(data, size));
  if (!reply) {
    // Every refusal is expected to come from the JSON reader, so each message must start with the
    // reader's prefix.
    fuzz::require(reply.error().starts_with("Failed to read JSON: "), "a refusal carries the reader's prefix");
    return 0;
  }
  const auto clip = bridge::decode_reply_audio(reply->audioBase64);
  // An accepted clip must be at least the 44-byte WAV header and begin with the RIFF tag.
  if (clip) fuzz::require(clip->size() >= 44 && std::string_view(reinterpret_cast<const char*>(clip->data()), 4) == "RIFF",
                          "an accepted clip is a RIFF file");
  return 0;
}
