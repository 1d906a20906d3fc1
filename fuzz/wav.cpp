// The WAV reader on any bytes: a bridge reply, a reference clip, an exported file read back.
#include "core/wav.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = core::parse_wav(bytes);
  if (decoded) {
    fuzz::require(decoded->channels > 0, "a stored channel count of 0 reads as 1");
    // Samples come from the file's data, so they cannot outnumber its bytes.
    fuzz::require(decoded->samples.size() <= size, "no more samples than bytes");
    // Whatever was read encodes to a clip that reads back alike.
    const auto again = core::parse_wav(core::encode_wav(decoded->samples, decoded->sample_rate));
    fuzz::require(again && again->samples.size() == decoded->samples.size() &&
                      again->sample_rate == decoded->sample_rate && again->channels == 1,
                  "a re-encoded clip reads back with the same samples and rate");
  }
  // With and without the smoke test's thresholds, so both messages are written too.
  (void)core::validate_clip(bytes, 0.0f, 0.0f);
  (void)core::validate_clip(bytes, 0.5f, 0.01f);
  return 0;
}
