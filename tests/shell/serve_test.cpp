/*
 * Tests how the shell turns a request into a served asset. request_key reduces a URL to a lookup
 * key, and serve looks the path up in an order of fallbacks, then rewrites HTML with a bootstrap
 * script and a content security policy. merge_script_src and media_type_for are checked too.
 * FakeAssets stands in for the bundle and records every path asked for, so each test can check the
 * order of lookups as well as the result.
 */
#include "shell/assets.h"

#include <map>

#include <gtest/gtest.h>

namespace {

// Assets from a map; remembers every path it was asked for.
class FakeAssets final : public shell::Assets {
 public:
  explicit FakeAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  void setup(shell::App&) const override {}
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const override {
    // Records the path before the lookup, so misses appear in asked too; that is what shows the
    // fallback order.
    asked.emplace_back(path);
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override { return {}; }
  // index.html gets hash A and every other path gets B, so a test can tell whose hashes reached
  // the policy.
  std::vector<std::string> script_hashes_for(std::string_view path) const override {
    return path == "/index.html" ? std::vector<std::string>{"'sha256-A'"} : std::vector<std::string>{"'sha256-B'"};
  }
  // Mutable because get_asset is const in the interface yet has to append here.
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> files_;
};

// The origin is cut off, and an empty path becomes index.html. Query and fragment are cut at
// whichever comes first ("#y?x"). A trailing slash is dropped, but only one leading slash, so
// "//double" keeps "/double". Valid percent escapes are decoded, while an invalid or truncated
// escape leaves the text as it was.
TEST(RequestKey, CutsQueryFragmentOriginAndSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"vossel://localhost", "index.html"},
      {"vossel://localhost/", "index.html"},
      {"/", "index.html"},
      {"", "index.html"},
      {"/a/b.js?x=1#y", "a/b.js"},
      {"/a/b.js#y?x", "a/b.js"},
      {"vossel://localhost/models/", "models"},
      {"//double", "/double"},
      {"/caf%C3%A9%20menu", "caf\xC3\xA9 menu"},
      {"/bad%zzescape%4", "bad%zzescape%4"},
      {"/%2F", "/"},  // decoding comes before the leading "/" goes
  };
  for (const auto& [request, key] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(shell::request_key(request, "vossel://localhost"), key);
  }
}

// Fallbacks in order: the path itself, then path + ".html", then path + "/index.html", and last
// "/index.html" as the page. Lookup stops at the first hit: "/about" never asks for
// "/about/index.html". A bare "/" asks for "/index.html" at once.
TEST(Serve, TriesThePathThenHtmlThenAFolderIndexThenThePage) {
  struct Case {
    std::string request;
    std::vector<std::string> asked;
    std::string served;
  };
  const Case cases[] = {
      {"/models", {"/models", "/models.html", "/models/index.html", "/index.html"}, "/index.html"},
      {"/about", {"/about", "/about.html"}, "/about.html"},
      {"/docs", {"/docs", "/docs.html", "/docs/index.html"}, "/docs/index.html"},
      {"/app.js", {"/app.js"}, "/app.js"},
      {"/", {"/index.html"}, "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    FakeAssets assets({{"/index.html", "<html><head></head></html>"},
                       {"/about.html", "<p>about</p>"},
                       {"/docs/index.html", "<HEAD lang=x>docs"},
                       {"/app.js", "js"}});
    const auto served = shell::serve(assets, c.request, "vossel://localhost", "default-src 'self'", "B()");
    ASSERT_TRUE(served);
    EXPECT_EQ(assets.asked, c.asked);
    EXPECT_EQ(served->path, c.served);
  }
}

// The bootstrap script goes right after the opening head tag, or in front of the body when there
// is no head. HTML gets the policy merged with its own path's hashes. Other assets get neither
// change nor policy, and serve fails when not even the page exists.
TEST(Serve, GivesHtmlTheBootstrapAndThePolicyWithItsHashes) {
  FakeAssets assets({{"/index.html", "<!DOCTYPE html><html><head><title>t</title></head></html>"},
                     {"/plain.html", "<p>no head</p>"},
                     {"/app.js", "js"}});
  const auto page = shell::serve(assets, "/", "", "default-src 'self'", "B()");
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()),
            "<!DOCTYPE html><html><head><script>B()</script><title>t</title></head></html>");
  EXPECT_EQ(page->content_security_policy, "default-src 'self'; script-src 'self' 'sha256-A'");
  const auto plain = shell::serve(assets, "/plain.html", "", "default-src 'self'", "B()");
  EXPECT_EQ(std::string(plain->body.begin(), plain->body.end()), "<script>B()</script><p>no head</p>");
  EXPECT_EQ(plain->content_security_policy, "default-src 'self'; script-src 'self' 'sha256-B'");
  const auto script = shell::serve(assets, "/app.js", "", "default-src 'self'", "B()");
  EXPECT_EQ(std::string(script->body.begin(), script->body.end()), "js");
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_FALSE(shell::serve(FakeAssets({}), "/", "", "", ""));
}

// An existing script-src keeps its sources and gains only the ones it lacks, so 'self' is not
// repeated. Trailing semicolons and spaces are trimmed before a new directive is appended, and an
// empty policy becomes the directive alone.
TEST(MergeScriptSrc, AddsOrExtendsTheDirective) {
  const std::vector<std::string> sources{"'self'", "'sha256-A'"};
  const std::pair<const char*, const char*> cases[] = {
      {"default-src 'self'; img-src data:", "default-src 'self'; img-src data:; script-src 'self' 'sha256-A'"},
      {"script-src 'self' https://x; img-src data:", "script-src 'self' https://x 'sha256-A'; img-src data:"},
      {"default-src 'self';  ", "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"", "script-src 'self' 'sha256-A'"},
  };
  for (const auto& [policy, merged] : cases) {
    SCOPED_TRACE(policy);
    EXPECT_EQ(shell::merge_script_src(policy, sources), merged);
  }
}

// The extension is matched without regard to case (".JS"), and a path without a known extension
// gets application/octet-stream.
TEST(MediaType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"}, {"/a/b.JS", "text/javascript"}, {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},   {"/f.woff2", "font/woff2"},      {"/x", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shell::media_type_for(path), type);
  }
}

}  // namespace
