/*
 * Reads JSON through one Source interface with two implementations: TextSource walks raw text byte
 * by byte, reporting line and column positions with serde_json's wording, and ValueSource walks an
 * nlohmann::json tree that is already parsed. Each codec asks the source which kind comes next
 * through peek, lets the source name a mismatch, and then calls the matching read_* method.
 * Containers are opened, stepped through and closed by begin_*, next_* and end_* calls. TextSource
 * keeps one flag per open container in first_, which tells it whether a comma is due and caps
 * nesting at max_depth. Helper functions also print floats and doubles in the layouts that
 * serde_json uses.
 */
#include "core/json.h"

#include "core/text.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace core::json {
namespace {

// Containers may nest this deep, like serde_json's default limit.
constexpr std::size_t max_depth = 127;

// ---- decimal texts ------------------------------------------------------------------------------

// A finite number as 0.DIGITS x 10^point with no leading or trailing zero digits (empty for zero).
struct Decimal {
  bool negative = false;
  // Only significant digits are kept: "0.0125" keeps "125" with point -1, which means 0.125 x
  // 10^-1.
  std::string digits;
  int point = 0;
};

// Takes apart {fmt}'s shortest round-trip text ("1.25", "1e-07", "123456790", "3.4028235e+38").
Decimal decompose(std::string_view text) {
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::string_view mantissa = text;
  int exponent = 0;
  if (const auto e = text.find('e'); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view power = text.substr(e + 1);
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
  }
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  std::string digits = std::string(whole) + std::string(fraction);
  // Example "1.25e+03": whole "1", fraction "25", digits "125", point 1 + 3 = 4, so 0.125 x 10^4 =
  // 1250.
  int point = static_cast<int>(whole.size()) + exponent;
  const auto lead = digits.find_first_not_of('0');
  // All zeros, "-0" included, leaves digits empty, which the layouts print as zero; the sign
  // survives in negative.
  if (lead == std::string::npos) return d;
  digits.erase(0, lead);
  // Each leading zero removed moves the point one place left: "0.05" gives digits "005" with point
  // 1, then "5" with point -1.
  point -= static_cast<int>(lead);
  // Trailing zeros carry no value once point fixes the magnitude: "1500" keeps "15" with point 4.
  digits.erase(digits.find_last_not_of('0') + 1);
  d.digits = std::move(digits);
  d.point = point;
  return d;
}

// serde_json's layout of an f32 (ryu): plain notation for moderate exponents, else "1e-7" forms.
std::string layout_f32(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  if (d.digits.empty()) return out + "0.0";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  // kk is where the decimal point falls counted from the first digit; k is how many zeros must
  // follow the digits when kk reaches past them.
  const int k = kk - length;
  // Whole numbers with at most 13 digits before the point: digits "15" with point 4 gives
  // "1500.0".
  if (k >= 0 && kk <= 13) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.front();
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// A double as serde's messages show it: plain decimal notation, ".0" added to a whole number.
std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest text is taken apart so that a value {fmt} prints with an exponent still comes out
  // in plain notation: "1e+21" gives digits "1" with point 22, printed as 1 followed by 21 zeros
  // and ".0".
  const Decimal d = decompose(fmt::format("{}", value));
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.digits.empty()) {
    out += "0";
  } else if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  // Only a whole number lacks a dot at this point; zero and negative zero become "0.0" and "-0.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// ---- messages -----------------------------------------------------------------------------------

// A text as a quoted literal with Rust's debug escapes, as serde's messages show strings.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          // Every other byte, including the rest of a multi-byte sequence, is copied unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Words a number the way the invalid type and invalid value messages name it, such as integer `5`
// or floating point `1.5`.
std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::unsigned_integer: return fmt::format("integer `{}`", n.u);
    case Number::Type::signed_integer: return fmt::format("integer `{}`", n.i);
    case Number::Type::floating: return fmt::format("floating point `{}`", display_f64(n.f));
  }
  return {};
}

Error invalid_type_error(std::string_view found, std::string_view expected) {
  // No position is set here; callers add one through locate where the source can give it.
  return Error{fmt::format("invalid type: {}, expected {}", found, expected), std::nullopt};
}

// ---- UTF-8 --------------------------------------------------------------------------------------


bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// For a well-formed number token beyond the range of a double: true when its magnitude is too
// large rather than too small, told by where its first significant digit stands. The exponent is
// read with saturation, so no exponent text can overflow the arithmetic.
bool is_too_large(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  // Capping at 10^15 keeps exponent * 10 + 9 far inside the range of a signed 64-bit integer.
  constexpr std::int64_t saturated = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = token.substr(e + 1);
    const bool below = power.starts_with('-');
    if (below || power.starts_with('+')) power.remove_prefix(1);
    for (const char c : power) exponent = std::min(exponent * 10 + (c - '0'), saturated);
    if (below) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // The decimal exponent of the first significant digit: 0.d... x 10^point.
  std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;
  const std::size_t lead = whole.find_first_not_of('0');
  // A nonzero digit before the dot: "12e400" gives point 2 + 400 = 402, so the token is too large.
  if (lead != std::string_view::npos) return point - static_cast<std::int64_t>(lead) > 0;
  const std::size_t lead_in_fraction = fraction.find_first_not_of('0');
  if (lead_in_fraction == std::string_view::npos) return false;  // zero is never out of range
  // Otherwise the first nonzero digit stands lead_in_fraction + 1 places after the dot:
  // "0.001e-400" gives 1 - 400 - (1 + 2) = -402, so the token is too small.
  point -= static_cast<std::int64_t>(whole.size() + lead_in_fraction);
  return point > 0;
}

// Nearest float, as a cast would round it, without the undefined cast of an out-of-range double.
float to_f32(double value) {
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    // Halfway between FLT_MAX and 2^128: from there on the value rounds to infinity.
    constexpr double overflow = 3.4028235677973366e38;
    // Between FLT_MAX and that halfway mark the value rounds down to FLT_MAX, as rounding to
    // nearest gives.
    const float limit = std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -limit : limit;
  }
  // In range, NaN or infinite, the plain cast is defined.
  return static_cast<float>(value);
}

// Integers above 2^53 may come out rounded to a nearby double.
double number_as_double(const Number& n) {
  switch (n.type) {
    case Number::Type::unsigned_integer: return static_cast<double>(n.u);
    case Number::Type::signed_integer: return static_cast<double>(n.i);
    case Number::Type::floating: return n.f;
  }
  return 0;
}

template <class T>
Status read_unsigned(Source& source, T& out, std::string_view expected) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  // invalid_type consumes the offending value so that it can name the value in the message.
  if (*kind != Kind::number) return std::unexpected(source.invalid_type(expected));
  auto n = source.read_number();
  if (!n) return std::unexpected(n.error());
  if (n->type == Number::Type::floating) {
    return std::unexpected(source.locate(invalid_type_error(describe(*n), expected)));
  }
  if (n->type == Number::Type::signed_integer || n->u > std::numeric_limits<T>::max()) {
    return std::unexpected(source.locate(
        Error{fmt::format("invalid value: {}, expected {}", describe(*n), expected), std::nullopt}));
  }
  out = static_cast<T>(n->u);
  return {};
}

}  // namespace

std::string Error::text() const {
  // Errors without a position, such as every error from ValueSource, print the message alone.
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// ---- TextSource ---------------------------------------------------------------------------------

void TextSource::skip_white_space() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    // Only JSON's four white-space bytes count; a form feed or any other byte ends the run.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++index_;
  }
}

std::optional<unsigned char> TextSource::peek_byte() const {
  // The end of the text gives nothing, which callers turn into EOF errors.
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

Position TextSource::position_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const auto last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  std::size_t line = 1;
  // Counts the line breaks before the line start, scanning from the beginning of the text on each
  // call; every caller is building an error.
  for (std::size_t i = 0; i < line_start; ++i) line += text_[i] == '\n';
  return Position{line, index - line_start};
}

Error TextSource::error_here(std::string message) const {
  // Used after index_ has already stepped past the faulty byte, so the column names that byte.
  return Error{std::move(message), position_of(index_)};
}

Error TextSource::error_ahead(std::string message) const {
  // Names the byte at index_ itself with a 1-based column, for checks that look at a byte before
  // consuming it; at the end of the text the column stays at the text's end.
  return Error{std::move(message), position_of(std::min(text_.size(), index_ + 1))};
}

Error TextSource::locate(Error error) {
  // Adds the current position only to an error that has none, so an error placed earlier keeps its
  // position.
  if (!error.position) error.position = position_of(index_);
  return error;
}

std::expected<Kind, Error> TextSource::peek() {
  // Skips white space but consumes nothing else. The kind is told from the first byte alone, so
  // "nul" still reads as null here and fails later in read_null.
  skip_white_space();
  const auto c = peek_byte();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  switch (*c) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return Kind::number;
      return std::unexpected(error_ahead("expected value"));
  }
}

Status TextSource::expect_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    // Each byte is consumed before it is compared, so a mismatch is reported at the bad byte:
    // "nulx" fails with expected ident at column 4.
    if (text_[index_++] != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

Status TextSource::read_null() {
  // Called only after peek saw 'n', so this steps over that byte.
  ++index_;
  return expect_ident("ull");
}

std::expected<bool, Error> TextSource::read_bool() {
  // peek has already found 't' or 'f' at index_.
  const bool value = text_[index_++] == 't';
  if (auto ident = expect_ident(value ? "rue" : "alse"); !ident) return std::unexpected(ident.error());
  return value;
}

std::expected<Number, Error> TextSource::read_number() {
  // The start is kept so that the whole token, sign included, can be parsed again as a double.
  const std::size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  const char first = text_[index_++];
  if (first == '0') {
    // JSON forbids leading zeros: "01" fails with invalid number at the second digit.
    if (is_digit(peek_byte())) return std::unexpected(error_ahead("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_byte())) ++index_;
  } else {
    // A '-' followed by anything but a digit, as in "-x".
    return std::unexpected(error_here("invalid number"));
  }
  const std::size_t whole_end = index_;
  bool integral = true;
  if (peek_byte() == '.') {
    integral = false;
    ++index_;
    if (!is_digit(peek_byte())) {
      // A dot needs at least one digit after it: "1." at the end of the text is an EOF error, and
      // "1.x" is an invalid number.
      return std::unexpected(error_ahead(peek_byte() ? "invalid number" : "EOF while parsing a value"));
    }
    while (is_digit(peek_byte())) ++index_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    integral = false;
    ++index_;
    if (peek_byte() == '+' || peek_byte() == '-') ++index_;
    // An exponent needs a digit after its optional sign: "1e" at the end is an EOF error, and
    // "1e+x" is an invalid number.
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
      return std::unexpected(error_here("invalid number"));
    }
    while (is_digit(peek_byte())) ++index_;
  }

  const std::string_view token = text_.substr(start, index_ - start);
  if (integral) {
    // The integer digits without the sign; the integer path is tried first so that values of up to
    // 64 bits keep every digit.
    const std::string_view digits = text_.substr(start + negative, whole_end - start - negative);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      // A non-negative integer always becomes unsigned_integer.
      if (!negative) return Number{Number::Type::unsigned_integer, magnitude, 0, 0};
      // -0 becomes the float -0.0, which keeps its sign.
      if (magnitude == 0) return Number{Number::Type::floating, 0, 0, -0.0};
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Magnitudes up to 2^63 fit an int64 as negatives. 0 - magnitude wraps in unsigned
        // arithmetic and the conversion gives -magnitude, so "-9223372036854775808" yields the
        // smallest int64.
        return Number{Number::Type::signed_integer, 0, static_cast<std::int64_t>(0 - magnitude), 0};
      }
    }
    // Too large for a 64-bit integer: read as a float, like serde_json.
  }
  double value = 0;
  // The token has already passed the grammar checks above, so from_chars sees only a sign, digits,
  // a dot and an exponent.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // As serde_json: too large is an error, too small reads as zero.
    if (is_too_large(token)) return std::unexpected(error_here("number out of range"));
    // An underflow keeps its sign: "-1e-400" gives -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != token.data() + token.size()) {
    return std::unexpected(error_here("invalid number"));
  }
  return Number{Number::Type::floating, 0, 0, value};
}

std::expected<std::uint16_t, Error> TextSource::read_hex4() {
  if (index_ + 4 > text_.size()) {
    // With fewer than four bytes left, the index moves to the end so that the EOF error points at
    // the end of the text.
    index_ = text_.size();
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text_[index_++];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // index_ has already stepped past the bad digit, so the error's column names it.
    if (digit < 0) return std::unexpected(error_here("invalid escape"));
    // Four hex digits fill 16 bits exactly: "00e9" gives 0x00E9.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

Status TextSource::read_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here("invalid escape"));
  }
  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
    // A trailing surrogate, DC00 to DFFF, cannot start a pair.
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  if (*unit < 0xD800 || *unit > 0xDBFF) {
    // Outside D800 to DBFF the unit stands alone as a code point and goes straight to append_utf8.
    append_utf8(out, *unit);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    ++index_;
    return std::unexpected(error_here("unexpected end of hex escape"));
  }
  // Steps over the backslash and the 'u' of the trailing escape.
  index_ += 2;
  auto trail = read_hex4();
  if (!trail) return std::unexpected(trail.error());
  if (*trail < 0xDC00 || *trail > 0xDFFF) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(*unit) - 0xD800) << 10) + (*trail - 0xDC00));
  return {};
}

std::expected<std::string, Error> TextSource::read_string() {
  ++index_;  // the opening quotation mark
  std::string out;
  for (;;) {
    const std::size_t run = index_;
    // Copies runs of plain ASCII with one append; the scan stops at a quote, a backslash, a
    // control byte or any byte with the high bit set.
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++index_;
    }
    out.append(text_.substr(run, index_ - run));
    // Running out of text before the closing quote is an EOF error, wherever the string began.
    if (index_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c == '\\') {
      ++index_;
      if (auto escaped = read_escape(out); !escaped) return std::unexpected(escaped.error());
    } else if (c < 0x20) {
      ++index_;
      // The index moves past the control byte first, so the error column names it.
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      const std::size_t length = core::utf8_sequence_length(text_, index_);
      // Each non-ASCII byte must start a sequence that utf8_sequence_length accepts; a result of 0
      // is an error, and otherwise the sequence is copied whole.
      if (length == 0) return std::unexpected(error_ahead("invalid unicode code point"));
      out.append(text_.substr(index_, length));
      index_ += length;
    }
  }
}

Error TextSource::invalid_type(std::string_view expected) {
  // Reads the offending value so that scalars can be named with their contents; arrays and objects
  // are named by kind and left unread. A failure while reading replaces the type error.
  auto kind = peek();
  if (!kind) return kind.error();
  std::string found;
  switch (*kind) {
    case Kind::null:
      if (auto read = read_null(); !read) return read.error();
      found = "null";
      break;
    case Kind::boolean: {
      auto value = read_bool();
      if (!value) return value.error();
      found = fmt::format("boolean `{}`", *value);
      break;
    }
    case Kind::number: {
      auto value = read_number();
      if (!value) return value.error();
      found = describe(*value);
      break;
    }
    case Kind::string: {
      auto value = read_string();
      if (!value) return value.error();
      found = "string " + debug_quote(*value);
      break;
    }
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
  }
  return locate(invalid_type_error(found, expected));
}

Status TextSource::skip() {
  // Consumes one whole value of any kind, nested containers included, and checks its syntax on the
  // way.
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::null: return read_null();
    case Kind::boolean: {
      auto value = read_bool();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::number: {
      auto value = read_number();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::string: {
      auto value = read_string();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::array: {
      if (auto begun = begin_array(); !begun) return begun;
      // Skips each element until next_element reports the closing bracket; the bracket itself is
      // left for end_array.
      auto body = [&]() -> Status {
        for (;;) {
          auto more = next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          if (auto skipped = skip(); !skipped) return skipped;
        }
      };
      return detail::close(*this, body(), &Source::end_array);
    }
    case Kind::object:
      // Object members are skipped value by value, and each key is dropped.
      return detail::read_members(*this, [](std::string, Source& values) { return values.skip(); });
  }
  return {};
}

Status TextSource::enter() {
  // Arrays and objects share one depth count: when 127 containers are open, the next opening
  // fails. Pushing true marks that no element has been read yet, so the first element needs no
  // comma; the opening bracket is consumed here.
  if (first_.size() >= max_depth) return std::unexpected(error_ahead("recursion limit exceeded"));
  first_.push_back(true);
  ++index_;
  return {};
}

Status TextSource::begin_array() { return enter(); }
Status TextSource::begin_object() { return enter(); }

std::expected<bool, Error> TextSource::next_element() {
  skip_white_space();
  auto c = peek_byte();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a list"));
  // ']' is left in place for end_array; right after a comma it is refused below as a trailing
  // comma.
  if (*c == ']') return false;
  if (!first_.back()) {
    // From the second element on, a comma must come first: "[1 2]" fails with expected `,` or `]`.
    if (*c != ',') return std::unexpected(error_ahead("expected `,` or `]`"));
    ++index_;
    skip_white_space();
    c = peek_byte();
    if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(error_ahead("trailing comma"));
  }
  first_.back() = false;
  return true;
}

Status TextSource::end_array() {
  // The frame is removed before the bracket is checked, so the depth count drops even when the
  // check fails.
  first_.pop_back();
  skip_white_space();
  const auto c = peek_byte();
  if (!c) return std::unexpected(error_ahead("EOF while parsing a list"));
  if (*c == ']') {
    ++index_;
    return {};
  }
  // Reached when a caller stops before the list's end: a remaining ',' followed by ']' is named a
  // trailing comma, and anything else is trailing characters.
  if (*c == ',') {
    ++index_;
    skip_white_space();
    if (peek_byte() == ']') return std::unexpected(error_ahead("trailing comma"));
  }
  return std::unexpected(error_ahead("trailing characters"));
}

std::expected<std::optional<std::string>, Error> TextSource::next_key() {
  skip_white_space();
  auto c = peek_byte();
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  // '}' ends the object and is left in place for end_object; an empty optional reports the end.
  if (*c == '}') return std::optional<std::string>{};
  if (!first_.back()) {
    if (*c != ',') return std::unexpected(error_ahead("expected `,` or `}`"));
    ++index_;
    skip_white_space();
    c = peek_byte();
    if (!c) return std::unexpected(error_ahead("EOF while parsing a value"));
  }
  first_.back() = false;
  if (*c == '"') return read_string();
  // Reached only after a comma, since an object that closes at once returned above: "{\"a\":1,}"
  // is a trailing comma.
  if (*c == '}') return std::unexpected(error_ahead("trailing comma"));
  // Unquoted keys, as in {a:1}, fail here.
  return std::unexpected(error_ahead("key must be a string"));
}

Status TextSource::member_value() {
  // Consumes the ':' between a key and its value; the caller reads the value itself.
  skip_white_space();
  const auto c = peek_byte();
  if (c == ':') {
    ++index_;
    return {};
  }
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  return std::unexpected(error_ahead("expected `:`"));
}

Status TextSource::end_object() {
  first_.pop_back();
  skip_white_space();
  const auto c = peek_byte();
  // A ',' left here, for instance when a caller stops reading members early, is reported as a
  // trailing comma.
  if (!c) return std::unexpected(error_ahead("EOF while parsing an object"));
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return std::unexpected(error_ahead("trailing comma"));
  return std::unexpected(error_ahead("trailing characters"));
}

Status TextSource::finish() {
  skip_white_space();
  // Only white space may follow the top value: "1 2" fails with trailing characters.
  if (index_ < text_.size()) return std::unexpected(error_ahead("trailing characters"));
  return {};
}

// ---- ValueSource --------------------------------------------------------------------------------

std::expected<Kind, Error> ValueSource::peek() {
  // Kinds come from the tree's own type tags; a discarded or binary value has no JSON kind and is
  // an error.
  switch (current_->type()) {
    case nlohmann::json::value_t::null: return Kind::null;
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return Kind::number;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
    default: return std::unexpected(Error{"expected value", std::nullopt});
  }
}

std::expected<std::string, Error> ValueSource::read_string() {
  // Called only after peek reported a string, so the tree value has that type; get_ref would throw
  // for any other type.
  return current_->get_ref<const std::string&>();
}

std::expected<Number, Error> ValueSource::read_number() {
  if (current_->is_number_unsigned()) {
    return Number{Number::Type::unsigned_integer, current_->get<std::uint64_t>(), 0, 0};
  }
  if (current_->is_number_integer()) {
    const auto value = current_->get<std::int64_t>();
    // A non-negative signed value becomes unsigned_integer, as TextSource reports the same text.
    if (value >= 0) return Number{Number::Type::unsigned_integer, static_cast<std::uint64_t>(value), 0, 0};
    return Number{Number::Type::signed_integer, 0, value, 0};
  }
  return Number{Number::Type::floating, 0, 0, current_->get<double>()};
}

std::expected<bool, Error> ValueSource::read_bool() { return current_->get<bool>(); }
Status ValueSource::read_null() { return {}; }
// Nothing is left to consume: the tree is already parsed, and next_element and next_key move
// through it.
Status ValueSource::skip() { return {}; }

// Unlike the text version, this adds no position and consumes nothing.
Error ValueSource::invalid_type(std::string_view expected) {
  std::string found;
  switch (current_->type()) {
    case nlohmann::json::value_t::null: found = "null"; break;
    case nlohmann::json::value_t::boolean: found = fmt::format("boolean `{}`", current_->get<bool>()); break;
    case nlohmann::json::value_t::string:
      found = "string " + debug_quote(current_->get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: found = "sequence"; break;
    case nlohmann::json::value_t::object: found = "map"; break;
    default:
      if (current_->is_number()) {
        found = describe(*read_number());
      } else {
        // The remaining tags are numbers; anything else, such as a binary value, is named unit.
        found = "unit";
      }
  }
  return invalid_type_error(found, expected);
}

Status ValueSource::begin_array() {
  // Remembers the array and the index of its next element; next_element moves current_ onto each
  // element in turn.
  frames_.push_back(Frame{current_, 0, {}});
  return {};
}

std::expected<bool, Error> ValueSource::next_element() {
  Frame& frame = frames_.back();
  if (frame.next >= frame.container->size()) return false;
  // current_ points into the tree, so the tree must outlive the reading.
  current_ = &(*frame.container)[frame.next++];
  return true;
}

Status ValueSource::end_array() {
  // Copied before the pop, which destroys the frame held by frames_.
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t length = frame.container->size();
  // A caller that reads fewer elements than the array holds gets the length error, which names the
  // full length.
  if (frame.next < length) {
    return std::unexpected(
        Error{fmt::format("invalid length {}, expected fewer elements in array", length), std::nullopt});
  }
  return {};
}

Status ValueSource::begin_object() {
  // Members are visited in the tree's own iteration order through an object iterator kept in the
  // frame.
  frames_.push_back(Frame{current_, 0, current_->cbegin()});
  return {};
}

std::expected<std::optional<std::string>, Error> ValueSource::next_key() {
  Frame& frame = frames_.back();
  if (frame.member == frame.container->cend()) return std::optional<std::string>{};
  // The key is copied and current_ is set to its value before the iterator moves on.
  std::string key = frame.member.key();
  current_ = &frame.member.value();
  ++frame.member;
  return key;
}

Status ValueSource::member_value() { return {}; }

Status ValueSource::end_object() {
  // Unread members are no error here, unlike the check in end_array.
  frames_.pop_back();
  return {};
}

// Tree errors carry no position, so the error passes through unchanged.
Error ValueSource::locate(Error error) { return error; }

// ---- Codecs -------------------------------------------------------------------------------------

Status Codec<std::string>::read(Source& source, std::string& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::string) return std::unexpected(source.invalid_type("a string"));
  auto value = source.read_string();
  if (!value) return std::unexpected(value.error());
  // out is written only after a successful read, so a failed read leaves it as it was.
  out = std::move(*value);
  return {};
}

Status Codec<bool>::read(Source& source, bool& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::boolean) return std::unexpected(source.invalid_type("a boolean"));
  auto value = source.read_bool();
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

Status Codec<float>::read(Source& source, float& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  // f32 and f64 are the type names the messages use.
  if (*kind != Kind::number) return std::unexpected(source.invalid_type("f32"));
  auto value = source.read_number();
  if (!value) return std::unexpected(value.error());
  // Through a double first, as serde does: the nearest float to the nearest double.
  out = value->type == Number::Type::floating ? to_f32(value->f)
        : value->type == Number::Type::unsigned_integer ? static_cast<float>(value->u)
                                                        : static_cast<float>(value->i);
  return {};
}

Status Codec<double>::read(Source& source, double& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::number) return std::unexpected(source.invalid_type("f64"));
  auto value = source.read_number();
  if (!value) return std::unexpected(value.error());
  out = number_as_double(*value);
  return {};
}

Status Codec<std::uint16_t>::read(Source& source, std::uint16_t& out) {
  return read_unsigned(source, out, "u16");
}
Status Codec<std::uint32_t>::read(Source& source, std::uint32_t& out) {
  return read_unsigned(source, out, "u32");
}
Status Codec<std::uint64_t>::read(Source& source, std::uint64_t& out) {
  return read_unsigned(source, out, "u64");
}

Status Codec<nlohmann::json>::read(Source& source, nlohmann::json& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::null:
      // out is set before read_null checks the rest of the literal, so it holds null even when
      // that check fails.
      out = nullptr;
      return source.read_null();
    case Kind::boolean: {
      auto value = source.read_bool();
      if (!value) return std::unexpected(value.error());
      out = *value;
      return {};
    }
    case Kind::number: {
      auto value = source.read_number();
      if (!value) return std::unexpected(value.error());
      // Each number type keeps its own json number type: 5 stays unsigned, -5 signed, and -0 a
      // float.
      if (value->type == Number::Type::unsigned_integer) out = value->u;
      if (value->type == Number::Type::signed_integer) out = value->i;
      if (value->type == Number::Type::floating) out = value->f;
      return {};
    }
    case Kind::string: {
      auto value = source.read_string();
      if (!value) return std::unexpected(value.error());
      out = std::move(*value);
      return {};
    }
    case Kind::array: {
      out = nlohmann::json::array();
      // Each element is read as a whole json value and appended in order.
      return detail::read_list<nlohmann::json>(
          source, [&](nlohmann::json&& element) { out.push_back(std::move(element)); });
    }
    case Kind::object: {
      out = nlohmann::json::object();
      return detail::read_members(source, [&](std::string key, Source& values) -> Status {
        nlohmann::json value;
        if (auto read = Codec<nlohmann::json>::read(values, value); !read) return read;
        out[std::move(key)] = std::move(value);  // the later of two equal keys wins
        return {};
      });
    }
  }
  return {};
}

// ---- entry points and writing -------------------------------------------------------------------

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  // Goes through from_text, so a failure comes back as message text rather than as an Error.
  return from_text<nlohmann::json>(text);
}

std::string format_f32(float value) {
  // Infinity and NaN have no JSON form and become null. Otherwise 1.5f gives "1.5", 1e-7f gives
  // "1e-7", and 100.0f gives "100.0".
  if (!std::isfinite(value)) return "null";
  return layout_f32(decompose(fmt::format("{}", value)));
}

std::string quote(std::string_view text) {
  // Escaping is left to nlohmann::json's dump with ensure_ascii off, so non-ASCII text stays as
  // UTF-8; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace core::json
