/*
 * Checks bridge::decode_base64, which returns either the decoded bytes or an error message. A
 * table of padded canonical inputs must decode to known bytes. A seeded random round trip through
 * the test-support encoder covers every length from 0 to 299. A table of malformed inputs pins the
 * exact error text, including which fault is reported first and at which offset.
 */
#include "bridge/base64.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/support/base64_encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character as an unsigned byte, so expected values can be written as text; no
// terminator is added.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using test_support::encode_base64;

TEST(Base64, DecodesCanonicalText) {
  const struct {
    const char* text;
    Bytes expected;
  } cases[] = {
      {"", {}},
      {"QQ==", bytes_of("A")},
      {"QUI=", bytes_of("AB")},
      {"QUJD", bytes_of("ABC")},
      {"QUJDRA==", bytes_of("ABCD")},
      {"//79AA==", {0xFF, 0xFE, 0xFD, 0x00}},
      {"+/8=", {0xFB, 0xFF}},
  };
  // SCOPED_TRACE labels any failure with the input text; error() is streamed only when has_value()
  // fails, so the message explains the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = bridge::decode_base64(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // The fixed seed makes every run produce the same bytes, so a failing length can be reproduced.
  std::mt19937 random(7);
  // Three hundred lengths cover each remainder modulo 3 many times, so encodings ending in zero,
  // one or two padding symbols are all exercised.
  for (std::size_t length = 0; length < 300; ++length) {
    Bytes data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // At length 256 the random bytes are overwritten with 0 to 255 in order, so every byte value
    // passes through both encoder and decoder at least once.
    if (length == 256) {
      for (std::size_t i = 0; i < 256; ++i) data[i] = static_cast<std::uint8_t>(i);
    }
    const auto decoded = bridge::decode_base64(encode_base64(data));
    ASSERT_TRUE(decoded.has_value()) << length << ": " << decoded.error();
    EXPECT_EQ(*decoded, data) << length;
  }
}

TEST(Base64, RefusesWithTheFaultAndItsOffset) {
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"line break inside", "QU\nJD", "Invalid symbol 10, offset 2."},
      {"space inside", "QUJD QQ==", "Invalid symbol 32, offset 4."},
      {"URL-safe minus", "QUJD-w==", "Invalid symbol 45, offset 4."},
      {"URL-safe underscore", "QUJDQ_==", "Invalid symbol 95, offset 5."},
      {"non-ASCII byte", "QUJD\xC3\xA9==", "Invalid symbol 195, offset 4."},
      {"NUL", std::string("QU\0D", 4), "Invalid symbol 0, offset 2."},
      {"stray last character is named first", "Q*JDQUJD\n", "Invalid symbol 10, offset 8."},
      {"trailing line feed", "QUJD\n", "Invalid symbol 10, offset 4."},
      {"padding inside the text", "QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"padding after one symbol", "Q===", "Invalid symbol 61, offset 1."},
      {"padding only", "====", "Invalid symbol 61, offset 0."},
      {"padding after a whole group", "QUJD=", "Invalid symbol 61, offset 4."},
      {"one padding too many", "QQ===", "Invalid symbol 61, offset 2."},
      {"symbol after padding", "QQ=A", "Invalid symbol 61, offset 2."},
      {"bad character after padding names the padding", "QUJDQQ=*", "Invalid symbol 61, offset 6."},
      {"bad character in the last group", "QUJDQ*==", "Invalid symbol 42, offset 5."},
      {"one symbol", "Q", "Invalid input length: 1"},
      {"one symbol after groups", "QUJDQUJDQ", "Invalid input length: 9"},
      {"two symbols without padding", "QQ", "Invalid padding"},
      {"three symbols without padding", "QUJDQUI", "Invalid padding"},
      {"half padding", "QQ=", "Invalid padding"},
      {"bits beyond one byte", "QR==", "Invalid last symbol 82, offset 1."},
      {"bits beyond two bytes", "QUJ=", "Invalid last symbol 74, offset 2."},
      {"bits beyond in a later group", "QUJDQR==", "Invalid last symbol 82, offset 5."},
  };
  // The table fixes the decoder's order of checks. The last character is checked first:
  // "Q*JDQUJD\n" names the line feed at offset 8, not the '*' at offset 1. Any '=' outside the
  // final padding is named at its own offset. A remaining length of 1 is a length error. Unpadded
  // groups of two or three symbols are a padding error. A last symbol whose unused bits are not
  // zero is named separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = bridge::decode_base64(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.message);
  }
}

}  // namespace
