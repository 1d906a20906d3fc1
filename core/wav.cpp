#include "core/wav.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace core {
namespace {

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Clamp, scale by 32767, round halves away from zero; NaN gives 0. Adding the float just below one
// half (with the sample's sign) before truncating rounds exactly: adding 0.5f would carry
// 0.49999997 up to 1. The clamp works on the bit pattern because float comparisons may trap, and
// GCC does not if-convert them in a loop; integer selects vectorise at -O2 already. The multiply
// and the add stay two roundings: wav.cpp is built without floating-point contraction.
[[gnu::always_inline]] inline std::int16_t to_pcm16(float sample) {
  const auto bits = std::bit_cast<std::int32_t>(sample);
  const std::int32_t sign = bits & std::numeric_limits<std::int32_t>::min();
  std::int32_t magnitude = bits & std::numeric_limits<std::int32_t>::max();
  magnitude = magnitude > 0x7f800000 ? 0 : magnitude;           // NaN
  magnitude = magnitude > 0x3f800000 ? 0x3f800000 : magnitude;  // beyond 1, infinity
  const float scaled = std::bit_cast<float>(sign | magnitude) * 32767.0f;
  const float almost_half = std::bit_cast<float>(sign | 0x3effffff);  // +-0.49999997
  return static_cast<std::int16_t>(static_cast<std::int32_t>(scaled + almost_half));
}

// Each sample's store is a 2-byte memcpy, right for any output alignment. At -O3 (set for this
// file) GCC vectorises the loop behind a run-time check that the output does not overlap the
// samples, with a scalar remainder; -O2's cheap cost model takes neither. Inlined into each
// instruction set's entry below, so each gets its own vector code.
[[gnu::always_inline]] inline void pack_pcm16(std::span<const float> samples, std::uint8_t* out) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int16_t value = to_pcm16(samples[i]);
    std::memcpy(out + 2 * i, &value, 2);
  }
}

void pack_pcm16_baseline(std::span<const float> samples, std::uint8_t* out) { pack_pcm16(samples, out); }

#if defined(__x86_64__)
// The baseline is SSE2: four samples a step, and 16-bit packing by shuffles. AVX2 takes eight,
// AVX-512 sixteen with one truncating pack; the loop is then bound by reading the samples.
[[gnu::target("avx2")]] void pack_pcm16_avx2(std::span<const float> samples, std::uint8_t* out) {
  pack_pcm16(samples, out);
}
[[gnu::target("avx512f,avx512bw")]] void pack_pcm16_avx512(std::span<const float> samples,
                                                            std::uint8_t* out) {
  pack_pcm16(samples, out);
}
#endif

std::vector<Pcm16Packer> runnable_packers() {
  std::vector<Pcm16Packer> packers;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    packers.push_back({"avx512", pack_pcm16_avx512});
  }
  if (__builtin_cpu_supports("avx2")) packers.push_back({"avx2", pack_pcm16_avx2});
#endif
  packers.push_back({"baseline", pack_pcm16_baseline});
  return packers;
}

// The shortest text that reads back as the same float, without exponent or trailing ".0".
std::string threshold_text(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of("eE") != std::string::npos) {
    text = fmt::format("{:.45f}", value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
  }
  return text;
}

template <class Convert>
std::vector<float> decode_each(std::span<const std::uint8_t> data, std::size_t width, Convert convert) {
  std::vector<float> samples(data.size() / width);
  const std::uint8_t* at = data.data();
  for (float& sample : samples) {
    sample = convert(at);
    at += width;
  }
  return samples;
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::array<std::uint8_t, 44> header{};
  std::uint8_t* h = header.data();
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, data_size + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_size);

  static_assert(std::endian::native == std::endian::little, "samples are stored in host order");
  std::vector<std::uint8_t> wav(header.size() + samples.size() * 2);
  std::copy(header.begin(), header.end(), wav.begin());
  static const auto pack = pcm16_packers().front().pack;
  pack(samples, wav.data() + header.size());
  return wav;
}

std::span<const Pcm16Packer> pcm16_packers() {
  static const std::vector<Pcm16Packer> packers = runnable_packers();
  return packers;
}

std::expected<std::vector<float>, std::string> decode_pcm(std::span<const std::uint8_t> data,
                                                          std::uint16_t format_tag,
                                                          std::uint16_t bits_per_sample) {
  if (format_tag == 1 && bits_per_sample == 16) {
    return decode_each(data, 2, [](const std::uint8_t* at) {
      return static_cast<float>(static_cast<std::int16_t>(get_u16(at))) / 32768.0f;
    });
  }
  if (format_tag == 1 && bits_per_sample == 24) {
    return decode_each(data, 3, [](const std::uint8_t* at) {
      const std::int32_t value = static_cast<std::int32_t>(
                                     static_cast<std::uint32_t>(at[0]) << 8 |
                                     static_cast<std::uint32_t>(at[1]) << 16 |
                                     static_cast<std::uint32_t>(at[2]) << 24) >> 8;
      return static_cast<float>(value) / 8388608.0f;
    });
  }
  if (format_tag == 1 && bits_per_sample == 32) {
    return decode_each(data, 4, [](const std::uint8_t* at) {
      return static_cast<float>(static_cast<std::int32_t>(get_u32(at))) * 0x1p-31f;
    });
  }
  if (format_tag == 3 && bits_per_sample == 32) {
    return decode_each(data, 4, [](const std::uint8_t* at) {
      float value;
      std::memcpy(&value, at, 4);
      return value;
    });
  }
  return std::unexpected(
      fmt::format("unsupported WAV format tag {} with {} bits", format_tag, bits_per_sample));
}

std::vector<float> mix_to_mono(std::vector<float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return interleaved;
  std::vector<float> mono(interleaved.size() / channels);
  const float* frame = interleaved.data();
  for (float& out : mono) {
    float sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    out = sum / static_cast<float>(channels);
    frame += channels;
  }
  return mono;
}

std::expected<DecodedWav, std::string> parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  bool have_format = false;
  std::uint16_t format_tag = 0, channels = 1, bits = 0;
  std::uint32_t sample_rate = 0;
  std::size_t position = 12;
  while (bytes.size() - position >= 8) {
    const std::uint8_t* head = bytes.data() + position;
    const std::uint32_t size = get_u32(head + 4);
    const auto body = bytes.subspan(position + 8, std::min<std::size_t>(size, bytes.size() - position - 8));
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (body.size() < 16) return std::unexpected("fmt chunk too short");
      format_tag = get_u16(body.data());
      channels = std::max<std::uint16_t>(get_u16(body.data() + 2), 1);
      sample_rate = get_u32(body.data() + 4);
      bits = get_u16(body.data() + 14);
      if (format_tag == 0xFFFE && body.size() >= 26) format_tag = get_u16(body.data() + 24);
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return std::unexpected("data chunk before fmt chunk");
      auto samples = decode_pcm(body, format_tag, bits);
      if (!samples) return std::unexpected(samples.error());
      return DecodedWav{mix_to_mono(std::move(*samples), channels), sample_rate, channels};
    }
    const std::uint64_t advance = 8ull + size + (size & 1u);
    if (advance > bytes.size() - position) break;
    position += advance;
  }
  return std::unexpected("no data chunk");
}

std::expected<ClipStats, std::string> validate_clip(std::span<const std::uint8_t> bytes,
                                                    float min_seconds, float min_rms) {
  auto wav = parse_wav(bytes);
  if (!wav) return std::unexpected(wav.error());
  if (wav->sample_rate == 0) return std::unexpected("sample rate is zero");

  double sum_of_squares = 0;
  float peak = 0;
  for (const float sample : wav->samples) {
    sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
    if (std::fabs(sample) > peak) peak = std::fabs(sample);  // false for NaN
  }
  const std::size_t n = wav->samples.size();
  ClipStats stats;
  stats.sample_rate = wav->sample_rate;
  stats.rms = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(n)));
  stats.peak = peak;
  stats.seconds = static_cast<float>(n) / static_cast<float>(wav->sample_rate);

  if (min_seconds > stats.seconds) {
    return std::unexpected(fmt::format("clip is {:.2f}s, expected at least {}s", stats.seconds,
                                       threshold_text(min_seconds)));
  }
  if (min_rms > stats.rms) {
    return std::unexpected(fmt::format("clip RMS {:.5f} is below {}, audio is silent", stats.rms,
                                       threshold_text(min_rms)));
  }
  return stats;
}

}  // namespace core
