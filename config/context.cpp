/*
 * Builds the application context from fixed values. generated_context fills in the identity, the
 * single window, the content policy, the build and bundle settings, an asset provider over the
 * given record, the default icon and the package version. It then resolves window_grants into the
 * shell's authority. A fixed text that does not parse, or a failed grant resolution, stops it with
 * a message instead of a half-filled context.
 */
#include "config/context.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace config {
namespace {

// Rejects empty text, non-digits, trailing characters, values beyond 64 bits and leading zeros:
// "0" passes, "01" fails; whole only appears in the message.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view whole) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || (text.size() > 1 && text.front() == '0')) {
    return std::unexpected(fmt::format("invalid version number in {}", whole));
  }
  return value;
}

// Each dot-separated part must be non-empty and hold only letters, digits or '-'; "rc.1" passes,
// while "rc..1" and "rc." fail on an empty part.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // After the last part, start becomes size + 1 and ends the loop; a trailing dot leaves start
  // equal to size and yields an empty part.
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto bad = [&] { return std::unexpected(fmt::format("invalid URL {}", text)); };
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return bad();
  Url url;
  url.scheme = std::string(text.substr(0, colon));
  auto rest = text.substr(colon + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon splits off the port; empty digits, non-digits or a value above 65535 make the
  // whole URL invalid.
  if (const auto port = authority.rfind(':'); port != std::string_view::npos) {
    const auto digits = authority.substr(port + 1);
    std::uint16_t value = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) return bad();
    url.port = value;
    authority = authority.substr(0, port);
  }
  if (authority.empty()) return bad();
  url.host = std::string(authority);
  return url;
}

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  SemanticVersion version;
  auto core = text;
  // Build metadata is cut at the first '+' before the pre-release is cut at the first '-', so
  // "1.2.3-rc.1+abc" yields "abc", then "rc.1", leaving "1.2.3".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build_metadata)) return std::unexpected(fmt::format("invalid build metadata in {}", text));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return std::unexpected(fmt::format("invalid pre-release in {}", text));
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected(fmt::format("invalid version {}", text));
    auto number = parse_number(core.substr(0, dot), text);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

std::string policy_text() {
  return fmt::format(
      "default-src 'self' {}: {}; img-src 'self' data: blob:; media-src 'self' blob: data:; "
      "style-src 'self' 'unsafe-inline'",
      ipc_scheme, ipc_http_origin);
}

std::vector<shell::WindowGrants> window_grants() {
  return {shell::WindowGrants{
      .windows = {"main"},
      .webviews = {},
      .local = true,
      .remote = {},
      .permissions = {"core:default", "dialog:allow-open", "dialog:allow-save"},
  }};
}

WindowSettings main_window() {
  WindowSettings window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(product_name);
  window.width = 1080;
  window.height = 760;
  window.min_width = 760;
  window.min_height = 560;
  return window;
}

std::expected<AppContext, std::string> generated_context(AssetRecord record, std::span<const IconImage> icons) {
  AppContext context;
  auto& config = context.config;
  config.product_name = std::string(product_name);
  config.main_binary_name = std::string(product_name);
  config.identifier = std::string(identifier);
  config.windows = {main_window()};
  config.security.csp = policy_text();

  auto dev_url = parse_url("http://localhost:1420/");
  if (!dev_url) return std::unexpected(dev_url.error());
  config.build = {*dev_url, "../dist"};
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

  context.assets = std::make_shared<const AssetProvider>(record);

  // An empty icon list leaves default_window_icon unset rather than holding an icon with no
  // images.
  if (!icons.empty()) {
    WindowIcon icon;
    for (const auto& image : icons) icon.png_images.push_back(image.png);
    context.default_window_icon = std::move(icon);
  }

  auto version = parse_version(package_version);
  if (!version) return std::unexpected(version.error());
  context.package = {std::string(product_name), *version, "", "Vossel for Windows", "vossel-windows"};

  // Fails when a grant names a permission the shell does not know; the error text is passed on
  // unchanged.
  auto authority = shell::resolve_grants(window_grants());
  if (!authority) return std::unexpected(authority.error());
  context.authority = std::move(*authority);
  return context;
}

}  // namespace config
