/*
 * Tests the WAV encoder, the float-to-PCM16 packers, the parser, PCM decoding, mono mixing and
 * clip validation. Small helpers build little-endian RIFF files byte by byte, so each parse case
 * can plant a bad mark, an odd-sized chunk or a size that points past the input. The exhaustive
 * packer test splits all 2^32 float bit patterns across eight threads and compares every packer
 * with a one-sample reference. The encoded files checked here carry a 44-byte header followed by
 * 16-bit mono samples, and the offset checks rely on that layout.
 */
#include "core/wav.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Low byte first, as RIFF stores its integers.
void append_u16(Bytes& out, std::uint16_t v) { out.push_back(v & 0xFF); out.push_back(v >> 8); }
void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  // The top byte is cast before shifting because it would otherwise promote to int, and a byte of
  // 128 or more shifted by 24 does not fit in int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t i16_at(const Bytes& b, std::size_t at) {
  // Narrowing after joining the bytes makes 0xFF 0xFF read back as -1.
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

// A chunk with its header; the declared size may differ from the body to model cut-off files.
void chunk(Bytes& out, std::string_view id, const Bytes& body, std::optional<std::uint32_t> size = {}) {
  append(out, id);
  append_u32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
}

Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes b;
  append_u16(b, tag);
  append_u16(b, channels);
  append_u32(b, rate);
  // For 8000 Hz, one channel and 16 bits this gives a byte rate of 16000 and a block align of 2.
  append_u32(b, rate * channels * bits / 8);
  append_u16(b, channels * bits / 8);
  append_u16(b, bits);
  return b;
}

Bytes riff(const Bytes& chunks) {
  Bytes out;
  append(out, "RIFF");
  append_u32(out, 1234);  // a wrong RIFF size must not matter
  append(out, "WAVE");
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

Bytes pcm16(std::initializer_list<std::int16_t> values) {
  Bytes b;
  for (auto v : values) append_u16(b, static_cast<std::uint16_t>(v));
  return b;
}

TEST(EncodeWav, HeaderFieldsAndSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples = {1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -7.0f, nan, inf, -inf, 0.0f};
  // Values clamp to ±1, NaN becomes 0 and the scale is 32767 with halves rounded away from zero:
  // 0.5 gives 16383.5, which becomes 16384, and -1 gives -32767, never -32768.
  const std::vector<std::int16_t> expected = {32767, 32767, 16384, -16384, -32767, -32767, 0, 32767, -32767, 0};
  const Bytes wav = core::encode_wav(samples, 24000);

  // 44 header bytes plus 2 per sample; the RIFF size excludes its own id and size field, hence 2n
  // + 36.
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 2 * samples.size() + 36);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(wav[20] | wav[21] << 8, 1);   // PCM
  EXPECT_EQ(wav[22] | wav[23] << 8, 1);   // mono
  EXPECT_EQ(u32_at(wav, 24), 24000u);
  // Byte rate: 24000 Hz × 1 channel × 2 bytes = 48000.
  EXPECT_EQ(u32_at(wav, 28), 48000u);
  EXPECT_EQ(wav[32] | wav[33] << 8, 2);
  EXPECT_EQ(wav[34] | wav[35] << 8, 16);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i16_at(wav, 44 + 2 * i), expected[i]);
  }
}

// The conversion as it was first written, one sample at a time with float comparisons: the
// vectorised encoder must give the same bytes for every input.
std::int16_t reference_pcm16(float sample) {
  float clamped = sample > 1.0f ? 1.0f : (sample < -1.0f ? -1.0f : sample);
  // sample == sample is false only for NaN, which passes through both comparisons unclamped and is
  // forced to 0 here.
  clamped = sample == sample ? clamped : 0.0f;
  const float scaled = clamped * 32767.0f;
  // Adding the largest float below one half with the sign of scaled, then truncating, rounds
  // halves away from zero without a plain 0.5 pushing values just under a half up when the sum
  // rounds.
  return static_cast<std::int16_t>(static_cast<int>(scaled + std::copysign(0.49999997f, scaled)));
}

// Tally of wrong outputs for one packer over one range.
struct Mismatches {
  std::uint64_t count = 0;
  std::uint32_t first = 0;  // bit pattern of the first one
};

// Each packer's mismatches over bit patterns [begin, end), in blocks whose odd length also runs
// the scalar remainder; samples and output sit at a different misalignment in every block.
std::vector<Mismatches> count_mismatches(std::uint64_t begin, std::uint64_t end) {
  constexpr std::uint64_t block = (1ull << 20) + 37;
  const auto packers = core::pcm16_packers();
  std::vector<Mismatches> found(packers.size());
  std::vector<float> buffer(block + 16);
  std::vector<std::int16_t> expected(block);
  Bytes out(2 * block + 32);
  for (std::uint64_t start = begin, round = 0; start < end; start += block, ++round) {
    // shift cycles from 0 to 15 floats and the output is one byte further on, so the output is
    // never 2-byte aligned and the input alignment changes per block; buffer and out are sized
    // with that slack.
    const std::size_t shift = round % 16;
    // The last block is shorter when fewer than block patterns remain.
    const std::span<float> samples(buffer.data() + shift, std::min<std::uint64_t>(block, end - start));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Reinterpreting the counter walks every float bit pattern in turn, including every NaN
      // payload.
      samples[i] = std::bit_cast<float>(static_cast<std::uint32_t>(start + i));
      expected[i] = reference_pcm16(samples[i]);
    }
    for (std::size_t p = 0; p < packers.size(); ++p) {
      std::uint8_t* const at = out.data() + 1 + shift;
      packers[p].pack(samples, at);
      // The whole-block memcmp is the fast path; the per-sample loop runs only on a mismatch, to
      // count the mismatches and record the first.
      if (std::memcmp(at, expected.data(), 2 * samples.size()) == 0) continue;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t got;
        std::memcpy(&got, at + 2 * i, 2);
        // count++ == 0 is true only once, so first keeps the earliest bad pattern in this range.
        if (got != expected[i] && found[p].count++ == 0) found[p].first = static_cast<std::uint32_t>(start + i);
      }
    }
  }
  return found;
}

// Every float bit pattern ([-1, 1], the values beyond, infinities and every NaN), through the
// conversion built for each instruction set this CPU runs; encode_wav uses the first of them.
TEST(EncodeWav, EveryFloatMatchesTheScalarConversion) {
  const auto packers = core::pcm16_packers();
  ASSERT_FALSE(packers.empty());
  // The portable packer must be the last entry, so at least one exists even without any vector
  // instruction set.
  EXPECT_STREQ(packers.back().instruction_set, "baseline");
  std::string names;
  for (const auto& packer : packers) names += std::string(names.empty() ? "" : " ") + packer.instruction_set;
  RecordProperty("instruction_sets", names);

  constexpr std::uint64_t parts = 8;
  // 2^32 / 8 = 536870912 patterns per thread; each thread writes only its own found[p], so no
  // locking is needed.
  constexpr std::uint64_t part = (1ull << 32) / parts;
  std::vector<std::vector<Mismatches>> found(parts);
  std::vector<std::thread> workers;
  for (std::uint64_t p = 0; p < parts; ++p) {
    workers.emplace_back([&, p] { found[p] = count_mismatches(p * part, (p + 1) * part); });
  }
  for (auto& worker : workers) worker.join();
  for (std::size_t k = 0; k < packers.size(); ++k) {
    for (std::uint64_t p = 0; p < parts; ++p) {
      EXPECT_EQ(found[p][k].count, 0u) << packers[k].instruction_set << ": first at bit pattern 0x" << std::hex
                                       << found[p][k].first;
    }
  }
}

TEST(EncodeWav, EmptyClipIsAHeaderOnly) {
  const Bytes wav = core::encode_wav({}, 16000);
  ASSERT_EQ(wav.size(), 44u);
  // With no samples the RIFF size is 36 and the data size 0.
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(ParseWav, RoundTripOfEncodedClip) {
  const std::vector<float> samples = {0.0f, 0.25f, -0.75f, 0.999f, -1.0f};
  const auto decoded = core::parse_wav(core::encode_wav(samples, 22050));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->channels, 1);
  EXPECT_EQ(decoded->sample_rate, 22050u);
  ASSERT_EQ(decoded->samples.size(), samples.size());
  const Bytes wav = core::encode_wav(samples, 22050);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Decoding divides by 32768 while encoding scales by 32767, so the decoded values are compared
    // with the encoded integers rather than with the original floats.
    EXPECT_EQ(decoded->samples[i], i16_at(wav, 44 + 2 * i) / 32768.0f);
  }
}

struct ParseCase {
  const char* name;
  Bytes input;
  const char* error;  // nullptr: parses
  std::size_t samples = 0;
  std::uint16_t channels = 1;
};

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases;
  // Eleven bytes are fewer than the 12-byte RIFF, size and WAVE preamble.
  cases.push_back({"eleven bytes", Bytes(11, 'R'), "not a RIFF/WAVE file"});
  {
    Bytes b = riff({});
    cases.push_back({"header only", b, "no data chunk"});
    // Nineteen bytes leave 7 after the preamble, short of an 8-byte chunk header, which must still
    // report a missing data chunk.
    b.resize(19, 0);
    cases.push_back({"under one chunk header", b, "no data chunk"});
  }
  {
    Bytes b = riff({});
    b[8] = 'X';
    cases.push_back({"no WAVE mark", b, "not a RIFF/WAVE file"});
  }
  {
    Bytes c;
    chunk(c, "LIST", {'a', 'b', 'c'});  // odd size: one pad byte follows
    c.push_back(0);
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 16));
    chunk(c, "data", pcm16({100, -100}));
    cases.push_back({"LIST and pad byte skipped", riff(c), nullptr, 2});
  }
  {
    Bytes c;
    Bytes body = fmt_body(1, 1, 8000, 16);
    // The fmt chunk claims 16 bytes but only 10 follow, so reads must be bounded by the input, not
    // by the declared size.
    body.resize(10);
    chunk(c, "fmt ", body, 16);
    cases.push_back({"fmt cut off after 10 bytes", riff(c), "fmt chunk too short"});
  }
  {
    Bytes c;
    chunk(c, "data", pcm16({1}));
    cases.push_back({"data before fmt", riff(c), "data chunk before fmt chunk"});
  }
  {
    Bytes c, body = fmt_body(0xFFFE, 1, 8000, 16);
    append_u16(body, 22);  // cbSize
    append_u16(body, 16);
    append_u32(body, 0);
    append_u16(body, 1);  // sub-format starts with 01 00: integer PCM
    // 40 bytes is the full extensible body; the rest of the sub-format stays zero.
    body.resize(40, 0);
    chunk(c, "fmt ", body);
    chunk(c, "data", pcm16({5, 6, 7}));
    cases.push_back({"extensible PCM", riff(c), nullptr, 3});
  }
  {
    Bytes c, body = fmt_body(0xFFFE, 1, 8000, 16);
    // 24 bytes stop before the sub-format, so the tag is reported as the raw 65534 and is not
    // resolved.
    body.resize(24, 0);
    chunk(c, "fmt ", body);
    chunk(c, "data", pcm16({5}));
    cases.push_back({"short extensible keeps its tag", riff(c), "unsupported WAV format tag 65534 with 16 bits"});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 8));
    chunk(c, "data", {1, 2});
    cases.push_back({"8-bit PCM", riff(c), "unsupported WAV format tag 1 with 8 bits"});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(3, 1, 8000, 64));
    chunk(c, "data", Bytes(16, 0));
    cases.push_back({"64-bit float", riff(c), "unsupported WAV format tag 3 with 64 bits"});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 1, 8000, 16));
    // 1000 bytes are declared but only 6 are present, and the 3 available samples are kept instead
    // of failing.
    chunk(c, "data", pcm16({1, 2, 3}), 1000);
    cases.push_back({"data reaching beyond the input", riff(c), nullptr, 3});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 2, 8000, 16));
    chunk(c, "data", pcm16({1, 2, 3, 4, 5}));
    // Five values in stereo hold two whole frames, so the result has 2 samples and the fifth value
    // goes unused.
    cases.push_back({"stereo drops the partial frame", riff(c), nullptr, 2, 2});
  }
  {
    Bytes c;
    chunk(c, "fmt ", fmt_body(1, 0, 8000, 16));
    chunk(c, "data", pcm16({1, 2}));
    // A channel count of 0 is treated as 1, and both values are kept.
    cases.push_back({"zero channels read as one", riff(c), nullptr, 2, 1});
  }
  return cases;
}

TEST(ParseWav, CasesTable) {
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    const auto result = core::parse_wav(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->samples.size(), c.samples);
      EXPECT_EQ(result->channels, c.channels);
    }
  }
}

TEST(DecodePcm, EachSupportedFormat) {
  const Bytes pcm24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};  // -8388608, 8388607
  auto v = core::decode_pcm(pcm24, 1, 24);
  ASSERT_TRUE(v);
  // 24-bit values divide by 2^23 = 8388608, so the lowest value reaches -1 exactly and the highest
  // stays just below 1.
  EXPECT_EQ((*v)[0], -1.0f);
  EXPECT_EQ((*v)[1], 8388607.0f / 8388608.0f);

  Bytes pcm32;
  append_u32(pcm32, 0x80000000u);
  append_u32(pcm32, 0x40000000u);
  pcm32.push_back(7);  // a partial sample is ignored
  v = core::decode_pcm(pcm32, 1, 32);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0], -1.0f);
  // 0x40000000 / 2^31 = 0.5.
  EXPECT_EQ((*v)[1], 0.5f);

  Bytes f32(4);
  const float value = -0.375f;
  std::memcpy(f32.data(), &value, 4);
  // Tag 3 with 32 bits reads the bytes as a native float, unscaled.
  v = core::decode_pcm(f32, 3, 32);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], -0.375f);
}

TEST(MixToMono, AveragesWholeFrames) {
  // The frames (1, 0) and (0.5, 0.5) both average to 0.5; the lone 9.0 is a partial frame and is
  // dropped.
  EXPECT_EQ(core::mix_to_mono({1.0f, 0.0f, 0.5f, 0.5f, 9.0f}, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(core::mix_to_mono({0.1f, 0.2f}, 1), (std::vector<float>{0.1f, 0.2f}));
}

TEST(ValidateClip, ThresholdsAndMessages) {
  const std::vector<float> loud(24000, 0.5f);
  // 7200 / 24000 = 0.3 s.
  const std::vector<float> short_clip(7200, 0.5f);        // 0.3 s
  const std::vector<float> quiet(24000, 0.00123f * 1.0f);  // RMS after 16-bit rounding
  struct Case {
    const char* name;
    Bytes wav;
    const char* error;
  } cases[] = {
      {"sample rate zero, even empty", core::encode_wav({}, 0), "sample rate is zero"},
      {"empty at 24 kHz", core::encode_wav({}, 24000), "clip is 0.00s, expected at least 0.5s"},
      {"0.3 seconds", core::encode_wav(short_clip, 24000), "clip is 0.30s, expected at least 0.5s"},
      {"not a WAV", Bytes(5, 0), "not a RIFF/WAVE file"},
  };
  // A zero sample rate is reported before length, even for an empty clip, and input that is not a
  // WAV fails in parsing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stats = core::validate_clip(c.wav, 0.5f, 0.01f);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), c.error);
  }

  // 0.00123 × 32767 rounds to 40, and 40 / 32768 is an RMS of about 0.00122, under the 0.01
  // threshold.
  const auto silent = core::validate_clip(core::encode_wav(quiet, 24000), 0.5f, 0.01f);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "clip RMS 0.00122 is below 0.01, audio is silent");  // 40/32768

  const auto stats = core::validate_clip(core::encode_wav(loud, 24000), 0.5f, 0.01f);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sample_rate, 24000u);
  EXPECT_EQ(stats->seconds, 1.0f);
  // 0.5 encodes as 16384 and decodes as exactly 0.5, so peak compares equal and RMS only nearly
  // so.
  EXPECT_NEAR(stats->rms, 16384 / 32768.0f, 1e-6);
  EXPECT_EQ(stats->peak, 16384 / 32768.0f);

  const auto whole = core::validate_clip(core::encode_wav(loud, 24000), 1.0f, 0.01f);
  EXPECT_TRUE(whole) << "a threshold of 1 is written 1";
  // A 1-second clip against a 2-second minimum must fail, and whole-number thresholds print
  // without decimals.
  const auto too_long = core::validate_clip(core::encode_wav(loud, 24000), 2.0f, 0.01f);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "clip is 1.00s, expected at least 2s");
}

}  // namespace
