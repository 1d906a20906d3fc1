/*
 * Decides which of the shell's catalogue services a calling window may use. A fixed catalogue tags
 * each service with a family and with whether the family's default permission covers it.
 * permission_services expands one permission name into service keys, resolve_grants builds the
 * allowed table from the configuration records, and check_service consults the allowed and denied
 * tables on each call. A grant matches a caller when the origin fits and a window or webview label
 * pattern matches, with label_matches doing the "*" wildcard matching.
 */
#include "shell/grants.h"

#include <algorithm>

#include <fmt/format.h>

namespace shell {
namespace {

// in_default_set decides whether the family's "default" permission, and "core:default" for core
// families, includes this service.
struct Service {
  std::string_view family;
  std::string_view command;
  bool in_default_set;
};

// Window queries are in the window family's default set; actions that change the window are not.
// The dialog facility's default set holds all of its boxes.
constexpr Service catalogue[] = {
    {"window", "inner_size", true},   {"window", "outer_size", true},
    {"window", "is_maximized", true}, {"window", "is_minimized", true},
    {"window", "is_fullscreen", true}, {"window", "is_focused", true},
    {"window", "is_visible", true},   {"window", "is_resizable", true},
    {"window", "title", true},        {"window", "scale_factor", true},
    {"window", "close", false},       {"window", "minimize", false},
    {"window", "maximize", false},    {"window", "set_title", false},
    {"window", "set_size", false},
    {"dialog", "open", true},         {"dialog", "save", true},
    {"dialog", "message", true},      {"dialog", "ask", true},
    {"dialog", "confirm", true},
};

// The families that make up "core:default"; the dialog family is a facility of its own.
constexpr std::string_view core_families[] = {"window"};

// The "family|command" key, for example "window|inner_size", is the form used by the grant tables
// and by shell_services.
std::string key_of(const Service& service) { return fmt::format("{}|{}", service.family, service.command); }

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return label_matches(pattern, label); });
}

// A local caller needs grant.local, and a remote caller needs its exact origin listed; after that,
// a matching window label or a matching webview label is enough on its own.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  const bool origin_ok = caller.local
                             ? grant.local
                             : std::find(grant.remote.begin(), grant.remote.end(), caller.origin) !=
                                   grant.remote.end();
  if (!origin_ok) return false;
  return any_label_matches(grant.windows, caller.window_label) ||
         any_label_matches(grant.webviews, caller.webview_label);
}

// A service missing from the table matches no grant, so it is refused.
bool table_allows(const GrantTable& table, std::string_view service, const Caller& caller) {
  const auto found = table.find(service);
  if (found == table.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const CommandGrant& grant) { return grant_matches(grant, caller); });
}

}  // namespace

const std::vector<std::string>& shell_services() {
  // Built once on the first call, in catalogue order; the returned reference stays valid for the
  // program's life.
  static const std::vector<std::string> services = [] {
    std::vector<std::string> keys;
    for (const auto& service : catalogue) keys.push_back(key_of(service));
    return keys;
  }();
  return services;
}

std::expected<std::vector<std::string>, std::string> permission_services(std::string_view permission) {
  std::vector<std::string> services;
  const auto add_default_set = [&](std::string_view family) {
    for (const auto& service : catalogue) {
      if (service.family == family && service.in_default_set) services.push_back(key_of(service));
    }
  };
  // Only core families count here, so "core:default" never includes the dialog boxes.
  if (permission == "core:default") {
    for (const auto family : core_families) add_default_set(family);
    return services;
  }
  for (const auto& service : catalogue) {
    const bool core = std::find(std::begin(core_families), std::end(core_families), service.family) !=
                      std::end(core_families);
    // Window permissions carry the "core:window:" prefix and dialog ones only "dialog:"; for
    // example "core:window:allow-close" gives {"window|close"}, "dialog:default" gives all five
    // dialog services, and "window:allow-close" is not found.
    const auto prefix = core ? fmt::format("core:{}:", service.family) : fmt::format("{}:", service.family);
    if (permission == prefix + "default") {
      add_default_set(service.family);
      return services;
    }
    if (permission == fmt::format("{}allow-{}", prefix, service.command)) return std::vector{key_of(service)};
  }
  // A name that matches no family default and no allow form of any catalogue service is refused
  // with its own text.
  return std::unexpected(fmt::format("Permission {} not found", permission));
}

std::expected<Authority, std::string> resolve_grants(const std::vector<WindowGrants>& grants) {
  Authority authority;
  for (const auto& record : grants) {
    // One grant per record, shared by every service that any of the record's permissions names.
    const CommandGrant grant{record.local, record.remote, record.windows, record.webviews};
    for (const auto& permission : record.permissions) {
      auto services = permission_services(permission);
      // The first unknown permission fails the whole resolution; no partial authority is returned.
      if (!services) return std::unexpected(services.error());
      for (const auto& service : *services) {
        auto& list = authority.allowed[service];
        // Equal grants are kept once per service, for example when two permissions of one record
        // both cover "window|title".
        if (std::find(list.begin(), list.end(), grant) == list.end()) list.push_back(grant);
      }
    }
  }
  // Only the allowed table is filled; denied stays empty and app_command_check stays false.
  return authority;
}

std::expected<void, std::string> check_service(const Authority& authority, std::string_view service,
                                               const Caller& caller) {
  // A matching denial wins over any allowance, and a service nobody granted is refused.
  if (!table_allows(authority.denied, service, caller) && table_allows(authority.allowed, service, caller)) {
    return {};
  }
  std::string name(service);
  // The refusal shows the service with "." in place of "|", for example "window.close".
  std::replace(name.begin(), name.end(), '|', '.');
  return std::unexpected(fmt::format("{} not allowed on window \"{}\"", name, caller.window_label));
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match; "*" may match nothing.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  // On a mismatch after a "*", the match retries with that star taking one more label character.
  // For example, "a*b" against "axb": the star is recorded at l=1, "x" fails against "b", so the
  // retry resumes at l=2 and "b" matches.
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars are skipped first; the match holds only when the whole pattern is used, so an
  // empty pattern matches only an empty label.
  return p == pattern.size();
}

}  // namespace shell
