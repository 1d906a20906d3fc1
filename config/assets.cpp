/*
 * Serves the compiled-in page files. find maps a path to its entry through the seeded slot table.
 * get_asset decompresses the found Brotli body on every call, list_assets hands out the bodies
 * still compressed, and script_hashes_for joins the global script hashes with the page's own.
 */
#include "config/assets.h"

#include <brotli/decode.h>

namespace config {

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slots.empty()) return nullptr;
  const auto index = slots[asset_hash(seed, path) % slots.size()];
  // A -1 slot, or any index outside entries, means no such file.
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return nullptr;
  const auto& entry = entries[static_cast<std::size_t>(index)];
  // The perfect hash only keeps known paths apart, so an unknown path can land on a used slot;
  // this comparison rejects it.
  return entry.path == path ? &entry : nullptr;
}

void AssetProvider::setup(shell::App&) const {}

std::optional<std::vector<std::uint8_t>> AssetProvider::get_asset(std::string_view path) const {
  const auto* entry = record_.table.find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->body);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list;
  list.reserve(record_.table.entries.size());
  for (const auto& entry : record_.table.entries) list.emplace_back(entry.path, entry.body);
  return list;
}

std::vector<std::string> AssetProvider::script_hashes_for(std::string_view html_path) const {
  std::vector<std::string> hashes(record_.global_hashes.begin(), record_.global_hashes.end());
  for (const auto& page : record_.page_hashes) {
    // Paths must match exactly, so "/index.html" and "index.html" differ; global hashes come
    // first, then the page's.
    if (page.page == html_path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  // Text compresses about 3.5 times; start there and double as needed.
  std::vector<std::uint8_t> out(stream.size() * 4 + 256);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    produced = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(decoder);
  // A truncated stream leaves the loop with a result other than success, and leftover input means
  // bytes after the stream's end; both count as damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace config
