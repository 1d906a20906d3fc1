/*
 * Turns the manifest file into a Manifest through the core JSON record reader, prefixing each
 * failure with where it happened, and looks up a family's model without copying. load_manifest
 * checks UTF-8 before parsing, so read and encoding failures both carry the path, while parse
 * failures carry the fixed name bridges/manifest.json.
 */
#include "bridge/manifest.h"

#include <fmt/format.h>

#include "bridge/io.h"
#include "core/fs.h"

namespace bridge {

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& path) {
  const auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("could not read {}: {}", core::path_text(path), text.error()));
  return parse_manifest(*text);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = core::json::from_text<Manifest>(text);
  if (!manifest) return std::unexpected(fmt::format("bridges/manifest.json is not valid: {}", manifest.error()));
  return manifest;
}

std::optional<FoundModel> find_model_files(const Manifest& manifest, std::string_view bridge,
                                           std::string_view model_id) {
  const auto spec = manifest.bridges.find(std::string(bridge));
  if (spec == manifest.bridges.end()) return std::nullopt;
  const auto files = spec->second.models.find(std::string(model_id));
  if (files == spec->second.models.end()) return std::nullopt;
  // Both pointers point into the manifest's maps, so they stay valid only while that manifest
  // lives and those entries are not erased.
  return FoundModel{&spec->second, &files->second};
}

}  // namespace bridge
