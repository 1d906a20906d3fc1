// The core's UTF-8 decoder against a reference written from the Unicode definition.
#include "core/text.h"
#include "fuzz/fuzz.h"

#include <algorithm>
#include <string>

namespace {

// Length of the well-formed sequence at `i`, or 0 (Unicode table 3-7).
std::size_t reference_length(std::string_view t, std::size_t i) {
  // b reads a byte as unsigned so bytes of 0x80 and above compare by value; in() checks bounds
  // first, so a sequence cut off by the end of the text counts as ill-formed.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < t.size() && b(k) >= lo && b(k) <= hi; };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  // After 0xE0 the second byte must be 0xA0 to 0xBF, which rules out overlong three-byte forms.
  if (c == 0xE0) return in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  // After 0xED the second byte is at most 0x9F, which keeps the surrogates U+D800 to U+DFFF out.
  if (c == 0xED) return in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  // After 0xF0 the second byte is at least 0x90, which rules out overlong four-byte forms.
  if (c == 0xF0) return in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  // After 0xF4 the second byte is at most 0x8F, which keeps values at or below U+10FFFF.
  if (c == 0xF4) return in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  // Lone continuation bytes 0x80 to 0xBF, and lead bytes 0xF5 and above, never start a sequence.
  return 0;
}

// The Unicode White_Space code points, listed by value.
bool reference_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trimming by one forward walk over the code points.
std::string_view reference_trim(std::string_view text) {
  // begin starts past the end and end at 0, so a text with no kept code point gives begin >= end
  // and an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(text, i);
    // Only a well-formed sequence that decodes to white space is skipped; checking the reference
    // length keeps this independent of how the decoder reads invalid bytes.
    if (reference_white_space(c) && reference_length(text, start) != 0) continue;
    // begin settles on the first kept code point and end on the end of the last one, so inner
    // white space stays.
    begin = std::min(begin, start);
    end = i;
  }
  return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  bool valid = true;
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t expected = reference_length(text, i);
    fuzz::require(core::utf8_sequence_length(text, i) == expected, "sequence length matches the reference");
    std::size_t next = i;
    const char32_t c = core::next_code_point(text, next);
    // An invalid byte advances exactly one byte; for example E2 82 41 gives U+FFFD, U+FFFD, "A",
    // three points in all.
    fuzz::require(next == i + (expected == 0 ? 1 : expected), "the decoder moves past one sequence");
    fuzz::require(expected != 0 || c == U'\uFFFD', "an invalid byte reads as U+FFFD");
    fuzz::require(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF), "decoded values are scalar values");
    valid = valid && expected != 0;
    ++points;
    i = next;
  }
  // The text is valid only when no step of the walk met an ill-formed sequence; empty text counts
  // as valid.
  fuzz::require(core::is_valid_utf8(text) == valid, "validity matches the reference");
  fuzz::require(core::count_code_points(text) == points, "code points are counted once each");

  const std::string lossy = core::to_utf8_lossy(text);
  fuzz::require(core::is_valid_utf8(lossy), "the lossy form is valid UTF-8");
  // Only invalid input may change in the lossy form.
  fuzz::require(!valid || lossy == text, "valid text passes the lossy form unchanged");

  const auto trimmed = core::trim_white_space(text);
  // The trimmed result must be a view into the original buffer, not a copy.
  fuzz::require(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
                "the trimmed text lies inside the text");
  fuzz::require(trimmed == reference_trim(text), "trimming matches a forward walk");
  fuzz::require(core::is_blank(text) == trimmed.empty(), "blank means nothing is left after trimming");
  // Trimming is idempotent: a second pass finds no white space at either end.
  fuzz::require(core::trim_white_space(trimmed) == trimmed, "trimming twice changes nothing");
  return 0;
}
