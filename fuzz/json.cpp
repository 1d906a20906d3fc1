// The strict JSON reader on any text: whatever it accepts must survive a write and a second read.
#include "core/json.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = core::json::parse(fuzz::text_of(data, size));
  if (!value) {
    fuzz::require(!value.error().empty(), "a refusal has a message");
    return 0;
  }
  const std::string written = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  const auto again = core::json::parse(written);
  fuzz::require(again.has_value(), "a written value reads back");
  fuzz::require(*again == *value, "a written value reads back unchanged");
  return 0;
}
