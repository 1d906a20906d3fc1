// bridges-installed.json as found in the data folder.
#include "bridge/registry.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto installed = core::json::from_text<bridge::InstalledModels>(fuzz::text_of(data, size));
  if (!installed) return 0;
  // Writes the registry with installed_models_text and reads it again; the model list must come
  // back equal, so saving neither loses nor alters any model.
  const auto again = core::json::from_text<bridge::InstalledModels>(bridge::installed_models_text(*installed));
  fuzz::require(again.has_value(), "a saved registry reads back");
  fuzz::require(again->models == installed->models, "a saved registry reads back unchanged");
  return 0;
}
