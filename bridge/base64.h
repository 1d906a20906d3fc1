// Strict standard Base64 (RFC 4648 section 4): the audio of a bridge's generate reply.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// Decodes `text` exactly as written: no white space anywhere, canonical "=" padding on the last
// group, and zero bits after the last whole byte. The empty text gives no bytes. Faults, with the
// byte value and zero-based byte offset in decimal:
//   "Invalid symbol {byte}, offset {offset}."       a character not allowed where it stands
//   "Invalid input length: {length}"                a last group of a single symbol
//   "Invalid last symbol {byte}, offset {offset}."  bits set beyond the last whole byte
//   "Invalid padding"                               padding missing or not completing the group
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

}  // namespace bridge
