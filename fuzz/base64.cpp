// The strict Base64 decoder: canonical text has one spelling, so whatever it accepts must be
// exactly what the standard encoder writes for the decoded bytes.
#include "bridge/base64.h"
#include "fuzz/fuzz.h"

#include <string>

namespace {

std::string encode(const std::vector<std::uint8_t>& in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? in[i + k] : 0);
    for (std::size_t k = 0; k <= 3; ++k) out += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto decoded = bridge::decode_base64(text);
  if (decoded) {
    fuzz::require(encode(*decoded) == text, "accepted text is the canonical encoding");
  } else {
    // Every refusal is one of the four faults.
    const auto& m = decoded.error();
    fuzz::require(m.starts_with("Invalid symbol ") || m.starts_with("Invalid input length: ") ||
                      m.starts_with("Invalid last symbol ") || m == "Invalid padding",
                  "a refusal is one of the decoder's faults");
  }
  // And the other way: any bytes, encoded, decode back to themselves.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto back = bridge::decode_base64(encode(bytes));
  fuzz::require(back.has_value() && *back == bytes, "encoded bytes decode back");
  return 0;
}
