// The installed-models registry: bridges-installed.json in the data folder lists the bridge models
// whose installation finished. Ids are only ever added.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"

namespace bridge {

struct InstalledModels {
  std::set<std::string> models;  // byte order, each id once
};

constexpr auto json_record(std::type_identity<InstalledModels>) {
  return core::json::record("InstalledModels", core::json::field("models", &InstalledModels::models));
}

// Reads data_dir/bridges-installed.json afresh. Any fault (missing, unreadable, not UTF-8, not a
// valid registry) gives the empty registry, without a message.
InstalledModels load_installed_models(const std::filesystem::path& data_dir);

// Creates the data folder and replaces the file atomically with `installed_models_text`. The error
// is the system's text alone.
std::expected<void, std::string> save_installed_models(const std::filesystem::path& data_dir,
                                                       const InstalledModels& installed);

// The file's exact text: {"models": [...]} pretty-printed with a two-space indent, one id per line,
// no line feed at the end.
std::string installed_models_text(const InstalledModels& installed);

// Exact, byte-for-byte membership.
bool is_model_installed(const InstalledModels& installed, std::string_view model_id);

void mark_model_installed(InstalledModels& installed, std::string_view model_id);

}  // namespace bridge
