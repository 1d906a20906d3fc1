/*
 * Decodes UTF-8 through one strict decoder, decode, which the scanners here build on.
 * next_code_point turns its failures into U+FFFD, while utf8_sequence_length, is_valid_utf8 and
 * to_utf8_lossy read its success directly. Each failure advances exactly one byte, so every loop
 * over a text ends. trim_white_space walks backward from the end to keep its cost near the white
 * space it removes. ascii_fields and os_error_text do not use the decoder.
 */
#include "core/text.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace core {

namespace {

// One well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates, nothing beyond
// U+10FFFF), or nothing; `i` moves past the sequence, or one byte on failure.
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
  // Callers keep i below text.size(); text[i] is read without a bounds check.
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return text[i++];
  std::size_t length = 0;
  // The second byte's range narrows for some leads: E0 needs A0..BF against overlong forms, ED
  // needs 80..9F to exclude surrogates, F0 needs 90..BF against overlong forms, and F4 needs
  // 80..8F to stay at or below U+10FFFF; leads C0, C1 and F5..FF keep length 0.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return std::nullopt;
  }
  // The lead keeps its low (6 - length) payload bits, e.g. C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) |
  // 0x29 = 0xE9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    const bool fits = k == 1 ? byte >= low && byte <= high : (byte & 0xC0) == 0x80;
    if (!fits) {
      ++i;
      return std::nullopt;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  i += length;
  return value;
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& i) { return decode(text, i).value_or(0xFFFD); }

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const std::size_t start = i;
  // i is a local copy, so the caller's position never moves; the difference is the sequence
  // length.
  return decode(text, i) ? i - start : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!decode(text, i)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ideograph(char32_t c) {
  return (c >= 0x3005 && c <= 0x3007) || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x323AF);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) break;
    // begin advances only past white space, so it stops at the start of the first other code
    // point.
    begin = i;
  }
  // Backwards from the end, so a long text costs only its white space (a generate reply's audio
  // is megabytes). The last sequence starts at the first byte, among the last four, that is no
  // continuation byte; a forward scan would reach the same boundary.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const auto c = decode(text, i);
    // A malformed tail, or a sequence not ending exactly at end, stops trimming as non-white; e.g.
    // a trailing E3 80 80 (U+3000) decodes to white space, and end moves back three bytes.
    if (!c || i != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (decode(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      // decode moved i by one byte, so each undecodable byte gets its own replacement.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

void append_utf8(std::string& out, char32_t c) {
  // Branches on the code point's size: up to 0x7F one byte, up to 0x7FF two (U+00E9 gives C3 A9),
  // up to 0xFFFF three, else four.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<std::string_view> ascii_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    // Only these six ASCII bytes separate fields, so runs of them yield no empty fields and a
    // UTF-8 no-break space stays inside a field.
    const auto start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // On the last field find_first_of gives npos; min turns it into the rest of the line.
    const auto end = std::min(line.find_first_of(" \t\r\n\v\f"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace core
