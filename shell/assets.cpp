/*
 * Maps requests of the page origin to embedded assets and shapes what is served. request_key turns
 * a request path into an asset key, serve tries a fixed list of candidate paths against the Assets
 * interface, and media_type_for picks the type from the extension of the path that answered. When
 * that type is text/html, serve calls inject_script to put the init script into the head and
 * merge_script_src to add 'self' and the page's script hashes to the policy.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace shell {
namespace {

// Accepts both letter cases; -1 marks a character that is not a hex digit, which percent_decode
// uses to leave the "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" that does not start two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so a "%" in the last two bytes is copied as it is; for example
    // "a%2" stays "a%2".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // Example: "%2F" gives 2 * 16 + 15 = 47, which is "/".
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits just consumed; the loop's own increment then moves past the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// std::isspace on the unsigned byte, so only single-byte white space is removed and multi-byte
// UTF-8 spaces stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  // Only the text's characters are lowered, so the suffix must already be lowercase to match, as
  // the extension table and "<head" are.
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

}  // namespace

std::string request_key(std::string_view request, std::string_view origin) {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays in the key as a literal
  // "?".
  if (const auto cut = request.find_first_of("?#"); cut != std::string_view::npos) {
    request = request.substr(0, cut);
  }
  if (!origin.empty() && request.starts_with(origin)) request.remove_prefix(origin.size());
  // Only one trailing slash goes, so "/app//" keeps "/app/" before decoding.
  if (request.ends_with('/')) request.remove_suffix(1);
  std::string key = percent_decode(request);
  // The leading slash is removed after decoding, so "/%2Fa" decodes to "//a" and becomes "/a".
  if (key.starts_with('/')) key.erase(0, 1);
  // A bare origin or "/" leaves nothing, which names the page itself.
  if (key.empty()) key = "index.html";
  return key;
}

std::optional<Served> serve(const Assets& assets, std::string_view request, std::string_view origin,
                            std::string_view policy, std::string_view init_script) {
  const auto key = request_key(request, origin);
  // For key "app" this tries "/app", "/app.html", "/app/index.html", then "/index.html"; the last
  // makes any unknown path fall back to the page.
  const std::string candidates[] = {"/" + key, "/" + key + ".html", "/" + key + "/index.html",
                                    "/index.html"};
  for (const auto& path : candidates) {
    auto body = assets.get_asset(path);
    if (!body) continue;
    Served served{path, std::move(*body), media_type_for(path), std::nullopt};
    // The type comes from the path that answered, so "/app.html" gets the HTML handling while an
    // extensionless "/app" is served unchanged as application/octet-stream.
    if (served.media_type == "text/html") {
      const std::string_view html(reinterpret_cast<const char*>(served.body.data()), served.body.size());
      const auto document = inject_script(html, init_script);
      served.body.assign(document.begin(), document.end());
      std::vector<std::string> sources{"'self'"};
      // 'self' comes first, then the hashes in the order the asset provider returns them.
      for (auto& hash : assets.script_hashes_for(path)) sources.push_back(std::move(hash));
      served.content_security_policy = merge_script_src(policy, sources);
    }
    return served;
  }
  return std::nullopt;
}

std::string inject_script(std::string_view html, std::string_view script) {
  const auto tag = fmt::format("<script>{}</script>", script);
  std::size_t at = 0;
  // Walks every "<" and stops at the first "<head" followed by ">", white space or the end, so
  // "<header>" is not taken for the head tag.
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    const auto rest = html.substr(i);
    // Comparing exactly five characters makes this a case-insensitive equality, so "<HEAD>"
    // matches too.
    if (rest.size() >= 5 && ends_with_ignoring_case(rest.substr(0, 5), "<head") &&
        (rest.size() == 5 || rest[5] == '>' || std::isspace(static_cast<unsigned char>(rest[5])))) {
      const auto close = html.find('>', i);
      // The script goes just after the ">" closing the head tag; with no head tag, or no ">" after
      // it, `at` stays 0 and the script goes first.
      if (close != std::string_view::npos) at = close + 1;
      break;
    }
  }
  std::string out;
  out.reserve(html.size() + tag.size());
  out.append(html.substr(0, at)).append(tag).append(html.substr(at));
  return out;
}

std::string merge_script_src(std::string_view policy, const std::vector<std::string>& sources) {
  std::vector<std::string> directives;
  bool merged = false;
  std::size_t start = 0;
  // The "<=" reads the piece after the last ";" as well; an empty policy yields one empty piece,
  // which is then skipped.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(trim(policy.substr(start, end - start)));
    start = end + 1;
    // Drops the empty pieces left by ";;" or a trailing ";".
    if (directive.empty()) continue;
    // The directive name is everything up to the first space, so a script-src with no sources
    // still matches.
    const auto name = std::string_view(directive).substr(0, directive.find(' '));
    if (name == "script-src") {
      for (const auto& source : sources) {
        // Presence is a substring test on " " + source; for example "script-src 'self'" with
        // {'self', 'sha256-x'} becomes "script-src 'self' 'sha256-x'".
        if (directive.find(" " + source) == std::string::npos) directive += " " + source;
      }
      merged = true;
    }
    directives.push_back(std::move(directive));
  }
  // With no script-src in the policy, a new directive listing every source is added at the end.
  if (!merged) {
    std::string directive = "script-src";
    for (const auto& source : sources) directive += " " + source;
    directives.push_back(std::move(directive));
  }
  // Rejoining with "; " normalises the separators and trims each directive.
  return fmt::format("{}", fmt::join(directives, "; "));
}

std::string media_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},          {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".wasm", "application/wasm"},  {".txt", "text/plain"},
      {".wav", "audio/wav"},        {".map", "application/json"},
  };
  // The first matching entry in table order wins, and the path's case is ignored, so "/A.PNG"
  // gives image/png.
  for (const auto& [extension, type] : types) {
    if (ends_with_ignoring_case(path, extension)) return std::string(type);
  }
  // Any extension the table does not list falls back to application/octet-stream.
  return "application/octet-stream";
}

}  // namespace shell
