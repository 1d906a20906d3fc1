// How the shell serves the page's origin from the embedded assets. Free of GTK, so the path rules
// are tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class App;

// The shell's asset interface; the program's asset provider implements it. It is called from the
// main thread only, but must keep no state between calls.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup(App& app) const = 0;  // once, when the event loop is ready
  // The decompressed bytes of the asset whose path ("/..." form) equals `path`.
  virtual std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const = 0;
  // Every (path, compressed body) pair in table order.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
  // The script-src hash sources for an HTML page: the global ones, then the page's own.
  virtual std::vector<std::string> script_hashes_for(std::string_view html_path) const = 0;
};

// What the shell answers for one request of the page's origin.
struct Served {
  std::string path;  // the asset that answered, "/..." form
  std::vector<std::uint8_t> body;
  std::string media_type;
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// The asset key a request path leads to first: query and fragment cut, the origin removed when
// the request names it, one trailing "/" removed, percent-decoded, one leading "/" removed; an
// empty result becomes "index.html". `origin` is the page origin, e.g. "vossel://localhost".
std::string request_key(std::string_view request, std::string_view origin);

// Serves a request: the key with "/" in front, then with ".html" appended, then with
// "/index.html" appended, then "/index.html". Nothing only when even the page itself is missing.
// An HTML document gets `init_script` as the first element of its head, and carries `policy` with
// a script-src of 'self' and the page's hashes merged in (one of which admits `init_script`).
std::optional<Served> serve(const Assets& assets, std::string_view request, std::string_view origin,
                            std::string_view policy, std::string_view init_script);

// Puts `<script>{script}</script>` right after the document's <head> tag (at the very start
// when there is none).
std::string inject_script(std::string_view html, std::string_view script);

// `policy` with the sources merged into its script-src directive (added at the end when it has
// none); sources already present are not repeated.
std::string merge_script_src(std::string_view policy, const std::vector<std::string>& sources);

// The script the shell puts into every HTML page before the page's own scripts: it defines
// window.__VOSSEL__. Compiled in from shell/bootstrap.js.
std::string_view bootstrap_script();

// The media type the shell derives from a file's extension.
std::string media_type_for(std::string_view path);

}  // namespace shell
