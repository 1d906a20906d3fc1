// What an environment folder gives back: its vossel-env.json marker, and the import check's output.
#include "bridge/recipe.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)bridge::parse_import_check(text);
  const auto marker = bridge::read_env_marker(text);
  if (!marker) return 0;
  const auto again = bridge::read_env_marker(bridge::write_env_marker(*marker));
  fuzz::require(again.has_value(), "a written marker reads back");
  fuzz::require(again->fingerprint == marker->fingerprint && again->device == marker->device &&
                    again->cudaAvailable == marker->cudaAvailable,
                "a written marker reads back unchanged");
  return 0;
}
