// Build step: turns the built page folder into the compiled-in asset table.
//
//   embed_assets --bootstrap FILE [--out-bootstrap OUT.cpp] [--dist DIR --icon FILE... --out-assets OUT.cpp]
//
// Each file of DIR becomes one Brotli stream under its "/"-rooted path, with a perfect hash over
// the paths. The bootstrap script that the shell puts into every page is compiled into the shell
// (--out-bootstrap) and its SHA-256 becomes the global script-src hash of the table, so the
// policy admits exactly that script. Inline scripts of an HTML page are hashed into its own list.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <glib.h>

#include "config/assets.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  // Left alone when unchanged, so dependants are not rebuilt for nothing.
  if (fs::exists(path)) {
    const auto old = read_file(path);
    if (std::string(old.begin(), old.end()) == text) return;
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

bool is_text(const std::string& path) {
  for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

Bytes compress(const Bytes& input, bool text) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the script-src source that admits exactly these bytes.
std::string sha256_source(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = fmt::format("'sha256-{}'", base64);
  g_free(base64);
  return source;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    const auto open_end = lower.find('>', at);
    if (open_end == std::string::npos) break;
    const auto close = lower.find("</script", open_end);
    if (close == std::string::npos) break;
    if (lower.substr(at, open_end - at).find(" src") == std::string::npos) {
      scripts.push_back(html.substr(open_end + 1, close - open_end - 1));
    }
  }
  return scripts;
}

std::string byte_array(const std::string& name, const Bytes& bytes) {
  std::string out = fmt::format("alignas(16) const std::uint8_t {}[] = {{", name);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n ";
    out += fmt::format("{},", bytes[i]);
  }
  return out + (bytes.empty() ? "0};\n" : "\n};\n");
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
    else if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}\"\"", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

struct Asset {
  std::string path;
  Bytes compressed;
};

// The smallest seed under which every path gets its own slot.
std::pair<std::uint64_t, std::vector<std::int16_t>> perfect_hash(const std::vector<Asset>& assets) {
  const std::size_t slot_count = std::max<std::size_t>(1, assets.size() * 2);
  for (std::uint64_t seed = 0;; ++seed) {
    std::vector<std::int16_t> slots(slot_count, -1);
    bool clash = false;
    for (std::size_t i = 0; i < assets.size() && !clash; ++i) {
      auto& slot = slots[config::asset_hash(seed, assets[i].path) % slot_count];
      clash = slot != -1;
      slot = static_cast<std::int16_t>(i);
    }
    if (!clash) return {seed, slots};
  }
}

std::string assets_source(const std::vector<Asset>& assets, const std::string& global_hash,
                          const std::map<std::string, std::vector<std::string>>& page_hashes,
                          const std::vector<std::pair<std::string, Bytes>>& icons) {
  const auto [seed, slots] = perfect_hash(assets);
  std::string out =
      "// Generated by embed_assets from the built page folder. Do not edit.\n"
      "#include \"config/assets.h\"\n\nnamespace config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) out += byte_array(fmt::format("asset_{}", i), assets[i].compressed);
  out += "\nconst AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += fmt::format("  {{{}, std::span(asset_{}, {})}},\n", cpp_string(assets[i].path), i, assets[i].compressed.size());
  }
  if (assets.empty()) out += "  {\"\", {}},\n";
  out += "};\n\nconst std::int16_t slots[] = {";
  for (const auto slot : slots) out += fmt::format("{},", slot);
  out += fmt::format("}};\n\nconst std::string_view global_hashes[] = {{{}}};\n\n", cpp_string(global_hash));
  std::size_t page = 0;
  for (const auto& [path, hashes] : page_hashes) {
    out += fmt::format("const std::string_view page_{}[] = {{", page++);
    for (const auto& hash : hashes) out += cpp_string(hash) + ", ";
    out += hashes.empty() ? "\"\"};\n" : "};\n";
  }
  out += "\nconst PageHashes pages[] = {\n";
  page = 0;
  for (const auto& [path, hashes] : page_hashes) {
    out += fmt::format("  {{{}, std::span(page_{}, {})}},\n", cpp_string(path), page++, hashes.size());
  }
  if (page_hashes.empty()) out += "  {\"\", {}},\n";
  out += "};\n\n";
  for (std::size_t i = 0; i < icons.size(); ++i) out += byte_array(fmt::format("icon_{}", i), icons[i].second);
  out += "\nconst IconImage icons[] = {\n";
  for (std::size_t i = 0; i < icons.size(); ++i) {
    out += fmt::format("  {{{}, std::span(icon_{}, {})}},\n", cpp_string(icons[i].first), i, icons[i].second.size());
  }
  if (icons.empty()) out += "  {\"\", {}},\n";
  out += "};\n\n}  // namespace\n\n";
  out += fmt::format(
      "AssetRecord embedded_asset_record() {{\n"
      "  return {{AssetTable{{std::span(entries, {}), slots, {}ull}}, global_hashes, std::span(pages, {})}};\n}}\n\n"
      "std::span<const IconImage> embedded_icons() {{ return std::span(icons, {}); }}\n\n"
      "}}  // namespace config\n",
      assets.size(), seed, page_hashes.size(), icons.size());
  return out;
}

std::string bootstrap_source(const Bytes& script) {
  std::string out =
      "// Generated by embed_assets from shell/bootstrap.js. Do not edit.\n"
      "#include <cstdint>\n#include <string_view>\n\nnamespace shell {\nnamespace {\n\n";
  out += byte_array("script", script);
  out += fmt::format(
      "\n}}  // namespace\n\n"
      "std::string_view bootstrap_script() {{\n"
      "  return {{reinterpret_cast<const char*>(script), {}}};\n}}\n\n}}  // namespace shell\n",
      script.size());
  return out;
}

int run(int argc, char** argv) {
  std::map<std::string, std::vector<std::string>> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]].push_back(argv[i + 1]);
  const auto one = [&](const char* name) {
    const auto found = options.find(name);
    if (found == options.end() || found->second.size() != 1) throw std::runtime_error(fmt::format("need one {}", name));
    return fs::path(found->second.front());
  };
  const auto bootstrap = read_file(one("--bootstrap"));
  if (options.contains("--out-bootstrap")) write_file(one("--out-bootstrap"), bootstrap_source(bootstrap));
  if (!options.contains("--out-assets")) return 0;

  const auto dist = one("--dist");
  if (!fs::is_regular_file(dist / "index.html")) {
    throw std::runtime_error(fmt::format("{} holds no index.html; build the page first", dist.string()));
  }
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Asset> assets;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& file : files) {
    const auto path = "/" + fs::relative(file, dist).generic_string();
    const auto bytes = read_file(file);
    assets.push_back({path, compress(bytes, is_text(path))});
    if (path.ends_with(".html")) {
      auto& hashes = page_hashes[path];
      for (const auto& script : inline_scripts(std::string(bytes.begin(), bytes.end()))) {
        hashes.push_back(sha256_source(script));
      }
    }
  }
  const auto global_hash = sha256_source(std::string_view(reinterpret_cast<const char*>(bootstrap.data()), bootstrap.size()));
  std::vector<std::pair<std::string, Bytes>> icons;
  for (const auto& icon : options["--icon"]) icons.emplace_back(fs::path(icon).filename().string(), read_file(icon));
  write_file(one("--out-assets"), assets_source(assets, global_hash, page_hashes, icons));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "embed_assets: %s\n", error.what());
    return 1;
  }
}
