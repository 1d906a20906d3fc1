// Which of the shell's own services a page may call.
//
// The shell offers a small catalogue of services, named "{family}|{command}" (the page calls them
// as "plugin:{family}|{command}"). Permissions name sets of them: "{family}:allow-{command}" for
// one service, "{family}:default" for a family's default set, and "core:default" for the default
// sets of the shell's own families. A configuration grants permissions to window label patterns;
// `resolve_grants` turns that into the table the shell consults on every service call. The
// program's own commands never pass through here.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One grant record of the configuration.
struct WindowGrants {
  std::vector<std::string> windows;   // label patterns; "*" matches any run of characters
  std::vector<std::string> webviews;  // label patterns
  bool local = true;                  // applies to the application's own pages
  std::vector<std::string> remote;    // origins of other content it applies to (none here)
  std::vector<std::string> permissions;
};

// One grant of one service.
struct CommandGrant {
  bool local = true;
  std::vector<std::string> remote;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// What the shell receives: allowed and denied services, and whether the program's own commands
// are looked up too (never, in this shell's use).
struct Authority {
  GrantTable allowed;
  GrantTable denied;
  bool app_command_check = false;
};

// Who makes a call.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local = true;          // the calling page is of the application's own origin
  std::string origin;         // the calling page's origin, for remote grants
};

// The services of the shell's catalogue ("window|inner_size", ...), in catalogue order.
const std::vector<std::string>& shell_services();

// The services a permission allows, or nothing for a permission the catalogue does not know.
std::expected<std::vector<std::string>, std::string> permission_services(std::string_view permission);

// The grant table for these grant records; an unknown permission is an error.
std::expected<Authority, std::string> resolve_grants(const std::vector<WindowGrants>& grants);

// Decides one call of a catalogue service ("dialog|open"). The refusal names the service:
// "dialog.message not allowed on window \"main\"".
std::expected<void, std::string> check_service(const Authority& authority, std::string_view service,
                                               const Caller& caller);

// Shell-style label matching with "*" as the only wildcard.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace shell
