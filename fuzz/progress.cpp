// One line of a bridge's /install progress stream.
#include "bridge/protocol.h"
#include "core/text.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::text_of(data, size);
  const auto progress = bridge::read_progress(line);
  if (progress) fuzz::require(!core::is_blank(line), "a blank line is no progress");
  return 0;
}
