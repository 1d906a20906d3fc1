#include "bridge/base64.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace bridge {

namespace {

constexpr unsigned char pad = '=';
constexpr std::uint8_t no_symbol = 0xFF;
// Set in a quad's combined lookup when any of its four characters is not a symbol.
constexpr std::uint32_t bad_quad = 0xFF000000u;

// Per position in a group of four: the symbol's six bits already shifted into place, so a group
// decodes with four lookups and one test.
struct Tables {
  std::array<std::uint8_t, 256> value{};
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr Tables make_tables() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Tables t;
  t.value.fill(no_symbol);
  for (auto& row : t.shifted) row.fill(bad_quad);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    const auto v = static_cast<std::uint32_t>(i);
    t.value[c] = static_cast<std::uint8_t>(i);
    t.shifted[0][c] = v << 18;
    t.shifted[1][c] = v << 12;
    t.shifted[2][c] = v << 6;
    t.shifted[3][c] = v;
  }
  return t;
}

constexpr Tables tables = make_tables();

bool is_symbol(unsigned char c) { return tables.value[c] != no_symbol; }

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

// The first character of a refused group of four; "=" is no symbol inside the text.
std::string first_invalid_in_quad(const unsigned char* in, std::size_t start) {
  for (std::size_t i = start; i < start + 4; ++i) {
    if (!is_symbol(in[i])) return invalid_symbol(in[i], i);
  }
  return invalid_symbol(in[start], start);  // not reached: the group was refused
}

// The final group (one to four characters from `start`): symbols, then only padding.
std::expected<std::size_t, std::string> decode_last_group(const unsigned char* in, std::size_t start,
                                                          std::size_t size, std::uint8_t* out) {
  std::array<std::uint32_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = start; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == pad) {
      if (i - start < 2) return std::unexpected(invalid_symbol(c, i));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(invalid_symbol(pad, first_padding));
    if (!is_symbol(c)) return std::unexpected(invalid_symbol(c, i));
    last_symbol = c;
    morsels[symbols++] = tables.value[c];
  }
  if (size > 0 && symbols < 2) return std::unexpected(fmt::format("Invalid input length: {}", start + symbols));
  if ((padding + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t bits = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  const std::uint32_t beyond = ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & beyond) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, start + symbols - 1));
  }
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::size_t rest = size % 4;
  // A stray last character (a line feed, say) is named before anything else.
  if (rest == 1 && in[size - 1] != pad && !is_symbol(in[size - 1])) {
    return std::unexpected(invalid_symbol(in[size - 1], size - 1));
  }
  // Every whole group but the last one, which may carry padding.
  const std::size_t body = rest != 0 ? size - rest : (size >= 4 ? size - 4 : 0);

  std::vector<std::uint8_t> out(body / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  const auto& t = tables.shifted;
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t quad = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
    if (quad & bad_quad) return std::unexpected(first_invalid_in_quad(in, i));
    o[0] = static_cast<std::uint8_t>(quad >> 16);
    o[1] = static_cast<std::uint8_t>(quad >> 8);
    o[2] = static_cast<std::uint8_t>(quad);
    o += 3;
  }
  auto last = decode_last_group(in, body, size, o);
  if (!last) return std::unexpected(std::move(last.error()));
  out.resize(static_cast<std::size_t>(o - out.data()) + *last);
  return out;
}

}  // namespace bridge
