// Small text helpers over UTF-8 that several subsystems share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Decodes the UTF-8 sequence at `i` and moves `i` past it. A byte that starts no valid sequence
// gives U+FFFD and counts as one unit, so a scan never stalls.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// The length of the well-formed UTF-8 sequence that starts at `i`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Unicode scalar values in a UTF-8 text (an invalid byte counts as one).
std::size_t count_code_points(std::string_view text);

// True for the characters of Unicode's White_Space property: U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// CJK ideographs and the iteration and closing marks written with them (々, 〆, 〇).
bool is_ideograph(char32_t c);

// True when the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// The text as valid UTF-8: every byte that is not part of a valid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The fields of a line of a model text file, split at ASCII white space (as the speech library
// reads tokens.txt and the lexicons).
std::vector<std::string_view> ascii_fields(std::string_view line);

// The text of an operating-system error: the system's message, then " (os error N)".
std::string os_error_text(int error_number);

}  // namespace core
