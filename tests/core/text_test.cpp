/*
 * Checks core::trim_white_space, core::is_blank and core::is_white_space on UTF-8 text. Only
 * well-formed characters with the Unicode White_Space property are cut, and only from either end.
 * Invalid, overlong or cut-off sequences at an edge stay, as does everything between the first and
 * last non-space character.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ASCII white space", " \t\r\n\v\fa b\n ", "a b"},
      {"other White_Space", "\xC2\xA0\xE3\x80\x80" "a" "\xE2\x80\xA8\xC2\x85\xE2\x80\xAF", "a"},
      {"only white space", " \xE2\x80\x83\n", ""},
      {"empty", "", ""},
      {"inner white space kept", "a\xC2\xA0 b", "a\xC2\xA0 b"},
      {"zero-width space is no white space", "\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},
      {"invalid byte at the end stays", "a \x80", "a \x80"},
      {"cut white space at the end stays", "a \xE2\x80", "a \xE2\x80"},
      {"stray continuation before white space", "a\x80 ", "a\x80"},
      {"overlong space is no white space", "\xC0\xA0" "a" "\xC0\xA0", "\xC0\xA0" "a" "\xC0\xA0"},
      {"continuation bytes after a lead", "a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"},
      {"one character", "x", "x"},
      {"white space around one multibyte character", " \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  // is_blank must agree with trimming to empty, so every row checks both functions on the same
  // input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::trim_white_space(c.text), c.expected);
    EXPECT_EQ(core::is_blank(c.text), c.expected.empty());
  }
}

// The edges of the property, where hand-written copies tend to differ.
TEST(Text, WhiteSpaceIsExactlyTheUnicodeProperty) {
  // Each row pairs a code point with whether it has the property; neighbours of true entries sit
  // beside them to catch ranges that are off by one.
  const std::pair<char32_t, bool> cases[] = {
      {0x08, false},   {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1C, false},  {0x20, true},
      {0x85, true},    {0xA0, true},    {0x1680, true},  {0x180E, false}, {0x2000, true}, {0x200A, true},
      {0x200B, false}, {0x2028, true},  {0x2029, true},  {0x202F, true},  {0x205F, true}, {0x2060, false},
      {0x3000, true},  {0xFEFF, false},
  };
  for (const auto& [c, white] : cases) {
    // Cast so the trace prints a number instead of a char32_t.
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_EQ(core::is_white_space(c), white);
  }
}

}  // namespace
