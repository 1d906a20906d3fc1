// The application's compiled-in configuration: identity, the one window, the security policy,
// build and bundle settings, the window's grants and the embedded page. There is no
// configuration file at run time; `generated_context` assembles all of it once at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "shell/grants.h"

namespace config {

// One window of the configuration. Defaults are the shell's own.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a path into the application's own assets
  std::string title = "Vossel";    // the shell's fixed default title is the product name
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create = true;  // created by the shell when its event loop is ready
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool javascript_disabled = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<std::string> theme;  // none: follow the system
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;  // none
};

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

// "scheme://host[:port]/path"; an error for anything else.
std::expected<Url, std::string> parse_url(std::string_view text);

struct BuildSettings {
  Url dev_url;  // the development page server; never used by a running program
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icon;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::optional<std::string> version;  // none: the package identity's version holds
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, std::string> plugins;  // none
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
};

// Semantic versioning 2.0.0 ("0.1.0", "1.2.3-rc.1+abc"); an error names the text.
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window icon: PNG images of several sizes, decoded by the shell; none when the
// bundle holds none.
struct WindowIcon {
  std::vector<std::span<const std::uint8_t>> png_images;
};

// The application context the shell receives.
struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<WindowIcon> default_window_icon;
  shell::Authority authority;
  std::shared_ptr<const AssetProvider> assets;
};

inline constexpr std::string_view product_name = "Vossel";
inline constexpr std::string_view identifier = "com.vossel.windows";
inline constexpr std::string_view package_version = VOSSEL_VERSION;

// The page origin and the two IPC origins of the shell, as the policy names them.
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view ipc_http_origin = "http://ipc.localhost";

// The content security policy text, without the script-src that the shell merges in.
std::string policy_text();

// The one grant record of the window "main".
std::vector<shell::WindowGrants> window_grants();

// The window settings of "main".
WindowSettings main_window();

// Builds the context from the record; an error when a fixed value does not parse or a grant
// names an unknown permission. `icons` are the bundle's images (the compiled-in ones by default).
std::expected<AppContext, std::string> generated_context(AssetRecord record,
                                                         std::span<const IconImage> icons = embedded_icons());

}  // namespace config
