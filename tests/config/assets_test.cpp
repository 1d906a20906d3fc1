/*
 * Checks the page assets built into the program: each one is stored brotli-compressed and matches
 * the page folder byte for byte. Assets are looked up by exact path, and a single script hash
 * admits the bootstrap script on every page. shell::serve maps request URLs onto these assets: the
 * origin, query and fragment are stripped, percent escapes are decoded, and a request that matches
 * no asset falls back to /index.html. Only HTML responses carry a content security policy, and the
 * bootstrap script is injected into them.
 */
#include "config/assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "config/context.h"
#include "config/script_hash.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EmbeddedAssets : public testing::Test {
 protected:
  // The provider reads the embedded asset record.
  config::AssetProvider provider{config::embedded_asset_record()};

  // Returns the first listed path with that ending, or an empty string when none has it.
  std::string path_ending(std::string_view suffix) const {
    for (const auto& [path, body] : provider.list_assets()) {
      if (path.ends_with(suffix)) return std::string(path);
    }
    return {};
  }
};

TEST_F(EmbeddedAssets, HoldEveryFileOfThePageFolderCompressed) {
  std::map<std::string, fs::path> files;
  // Each file is keyed by "/" plus its path relative to the page folder, the same form the
  // provider lists.
  for (const auto& item : fs::recursive_directory_iterator(VOSSEL_PAGE_DIR)) {
    if (item.is_regular_file()) files["/" + fs::relative(item.path(), VOSSEL_PAGE_DIR).generic_string()] = item.path();
  }
  const auto listed = provider.list_assets();
  ASSERT_EQ(listed.size(), files.size());
  ASSERT_GE(listed.size(), 3u);  // the document, its script and its style sheet
  std::size_t compressed = 0, original = 0;
  for (const auto& [path, body] : listed) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.contains(std::string(path)));
    const auto expected = read_file(files[std::string(path)]);
    const auto bytes = provider.get_asset(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(config::brotli_decompress(body), expected);
    compressed += body.size();
    original += expected.size();
  }
  // The compressed bodies taken together must be less than half the size of the originals.
  EXPECT_LT(compressed * 2, original);
  const auto document = provider.get_asset("/index.html");
  ASSERT_TRUE(document);
  EXPECT_TRUE(std::string(document->begin(), document->end()).starts_with("<!DOCTYPE html>"));
}

TEST_F(EmbeddedAssets, AreFoundByTheirExactPathOnly) {
  const auto script = path_ending(".js");
  ASSERT_FALSE(script.empty());
  // Only the exact stored path matches: no case folding, no missing leading slash, no trailing
  // slash, no query, and no default document for "/" or a folder.
  const std::pair<std::string, bool> cases[] = {
      {"/index.html", true},  {script, true},         {"index.html", false},  {"/INDEX.HTML", false},
      {"/index.htm", false},  {"/index.html/", false}, {"", false},           {"/", false},
      {script + "?v=1", false}, {"/assets", false},
  };
  for (const auto& [path, found] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(provider.get_asset(path).has_value(), found);
  }
}

TEST_F(EmbeddedAssets, AdmitExactlyTheBootstrapScriptThroughTheGlobalHash) {
  const auto hashes = provider.script_hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 53 characters are the 8 of "'sha256-", 44 base64 characters of a 32-byte digest, and the
  // closing quote.
  EXPECT_EQ(hashes.front().size(), 53u);
  EXPECT_EQ(hashes.front(), config::sha256_source(shell::bootstrap_script()));
  EXPECT_EQ(provider.script_hashes_for("/other.html"), hashes);
  EXPECT_EQ(provider.script_hashes_for("/assets/x.js"), hashes);
}

TEST(ScriptHash, IsTheBase64OfTheSha256InPolicyQuotes) {
  EXPECT_EQ(config::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(config::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(BrotliStreams, ADamagedStreamGivesNothing) {
  const auto record = config::embedded_asset_record();
  const auto* entry = record.table.find("/index.html");
  ASSERT_NE(entry, nullptr);
  const auto body = entry->body;
  // A stream cut in half, a stream with one extra byte, and empty input must all give no result.
  EXPECT_FALSE(config::brotli_decompress(body.first(body.size() / 2)).has_value());
  std::vector<std::uint8_t> longer(body.begin(), body.end());
  longer.push_back(0);
  EXPECT_FALSE(config::brotli_decompress(longer).has_value());
  EXPECT_FALSE(config::brotli_decompress({}).has_value());
}

TEST_F(EmbeddedAssets, ServeEveryPathOfTheOriginWithADocumentAtTheLatest) {
  const auto script = path_ending(".js");
  const auto style = path_ending(".css");
  const std::string origin = "vossel://localhost";
  // Requests with or without the origin resolve alike. Query and fragment are dropped, and "%69"
  // decodes to "i". Any path that names no asset, including "/models" and "/index", serves the
  // document.
  const std::pair<std::string, std::string> cases[] = {
      {"vossel://localhost", "/index.html"},
      {"vossel://localhost/", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {origin + script + "?v=3#part", script},
      {script + "#part", script},
      {origin + style, style},
      {origin + "/models", "/index.html"},
      {origin + "/models/", "/index.html"},
      {origin + "/index", "/index.html"},
      {origin + "/%69ndex.html", "/index.html"},
      {origin + "/no/such/file.js", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    const auto served = shell::serve(provider, request, origin, config::policy_text(), "/*boot*/");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, expected);
    EXPECT_EQ(served->content_security_policy.has_value(), expected.ends_with(".html"));
  }
  const auto page = shell::serve(provider, "/", origin, config::policy_text(), "/*boot*/");
  EXPECT_EQ(page->media_type, "text/html");
  // The page policy is the base policy with a script-src that allows the origin and the bootstrap
  // hash.
  EXPECT_EQ(*page->content_security_policy,
            config::policy_text() + "; script-src 'self' " + provider.script_hashes_for("/index.html").front());
  const std::string html(page->body.begin(), page->body.end());
  // The bootstrap script passed to serve is placed right after the opening head tag.
  EXPECT_NE(html.find("<head><script>/*boot*/</script>"), std::string::npos);
  EXPECT_EQ(shell::serve(provider, script, origin, "", "")->media_type, "text/javascript");
  EXPECT_EQ(shell::serve(provider, style, origin, "", "")->media_type, "text/css");
}

}  // namespace
