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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::trim_white_space(c.text), c.expected);
    EXPECT_EQ(core::is_blank(c.text), c.expected.empty());
  }
}

}  // namespace
