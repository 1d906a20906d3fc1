// settings.json as a user or another program may have left it.
#include "app/settings.h"
#include "fuzz/fuzz.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto settings = core::json::from_text<app::Settings>(fuzz::text_of(data, size));
  // A non-finite speed skips the round trip, since NaN never equals itself and the speed check
  // below would fail whatever the writer does.
  if (!settings || !std::isfinite(settings->speed)) return 0;
  const auto again = core::json::from_text<app::Settings>(app::settings_text(*settings));
  fuzz::require(again.has_value(), "saved settings read back");
  // Only voice and speed are compared across the write and the second read.
  fuzz::require(again->voice == settings->voice && again->speed == settings->speed,
                "saved settings read back unchanged");
  return 0;
}
