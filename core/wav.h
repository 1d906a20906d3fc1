// WAV clips: the unit of audio between the engines, the application state, the page and exports.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace core {

struct DecodedWav {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
};

struct ClipStats {
  std::uint32_t sample_rate = 0;
  float seconds = 0;
  float rms = 0;
  float peak = 0;
};

// A complete 16-bit mono PCM RIFF/WAVE file: 44 header bytes, then the samples.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

// The 16-bit conversion of encode_wav, built once per instruction set; the list holds those this
// CPU runs, widest first, and encode_wav uses the first. Tests hold each to the same bytes.
struct Pcm16Packer {
  const char* instruction_set;
  void (*pack)(std::span<const float> samples, std::uint8_t* out);  // 2 bytes a sample
};
std::span<const Pcm16Packer> pcm16_packers();

std::expected<DecodedWav, std::string> parse_wav(std::span<const std::uint8_t> bytes);

// Interleaved samples of a data chunk, for integer PCM of 16, 24 or 32 bits and 32-bit float.
std::expected<std::vector<float>, std::string> decode_pcm(std::span<const std::uint8_t> data,
                                                          std::uint16_t format_tag,
                                                          std::uint16_t bits_per_sample);

// Averages each whole frame of `channels` samples; a trailing partial frame is dropped.
std::vector<float> mix_to_mono(std::vector<float> interleaved, std::uint16_t channels);

std::expected<ClipStats, std::string> validate_clip(std::span<const std::uint8_t> bytes,
                                                    float min_seconds, float min_rms);

}  // namespace core
