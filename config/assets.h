// The page's files, stored in the executable as Brotli streams, and the read-only access to them.
//
// The build generates the table from the built page folder (see config/embed_assets.cpp): one
// entry per file, a perfect hash over the paths, and the script hashes the security policy
// admits. Everything here is static data; nothing is copied or cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace config {

struct AssetEntry {
  std::string_view path;  // always begins with "/"
  std::span<const std::uint8_t> body;  // one Brotli stream
};

// FNV-1a over the seed's bytes and then the path; shared by the build step and the lookup.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 8; ++i) {
    hash = (hash ^ ((seed >> (8 * i)) & 0xFF)) * 1099511628211ull;
  }
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// The entries with a perfect hash: `slots[asset_hash(seed, path) % slots.size()]` is the index of
// the entry with that path, or -1. Finding an entry allocates nothing and searches nothing.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::int16_t> slots;
  std::uint64_t seed = 0;

  const AssetEntry* find(std::string_view path) const;
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const std::string_view> hashes;
};

// What the process entry hands to `generated_context`: the table and its script hashes.
struct AssetRecord {
  AssetTable table;
  std::span<const std::string_view> global_hashes;  // added to the policy of every HTML page
  std::span<const PageHashes> page_hashes;
};

// The record the build compiled in.
AssetRecord embedded_asset_record();

// One icon image compiled in from the bundle's icon files.
struct IconImage {
  std::string_view name;  // "32x32.png"
  std::span<const std::uint8_t> png;
};
std::span<const IconImage> embedded_icons();

// The shell's read-only view of the record.
class AssetProvider final : public shell::Assets {
 public:
  explicit AssetProvider(AssetRecord record) : record_(record) {}

  void setup(shell::App& app) const override;
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;
  std::vector<std::string> script_hashes_for(std::string_view html_path) const override;

 private:
  AssetRecord record_;
};

// Decompresses one Brotli stream; nothing when the stream is damaged.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace config
