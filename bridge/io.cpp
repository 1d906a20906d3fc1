/*
 * Loads a file as text only when it is valid UTF-8, and takes a suffix of a text by counting code
 * points back from its end.
 */
#include "bridge/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/text.h"

namespace bridge {
namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx; every other byte starts a code point.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  if (bytes && !core::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return bytes;
}

std::string_view last_code_points(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  // Each lead byte met while walking back counts one code point: with count 1 and "aé" (bytes 61
  // C3 A9), start stops at the C3 and the result is "é".
  while (start > 0 && count > 0) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(text[start]))) --count;
  }
  return text.substr(start);
}


}  // namespace bridge
