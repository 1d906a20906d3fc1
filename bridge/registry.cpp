/*
 * Keeps the set of installed bridge model ids in one JSON file in the data folder. It is read
 * afresh on every load and rewritten whole on every save. Callers load, mark_model_installed and
 * then save; nothing here caches or locks, so the caller must order concurrent updates.
 */
#include "bridge/registry.h"

#include <system_error>

#include "bridge/io.h"
#include "core/fs.h"
#include "core/text.h"

namespace bridge {
namespace fs = std::filesystem;
namespace {
constexpr const char* registry_file = "bridges-installed.json";
}

InstalledModels load_installed_models(const fs::path& data_dir) {
  const auto text = read_text_file(data_dir / registry_file);
  // A missing or unreadable file counts the same as a file with no ids.
  if (!text) return {};
  auto installed = core::json::from_text<InstalledModels>(*text);
  return installed ? std::move(*installed) : InstalledModels{};
}

std::string installed_models_text(const InstalledModels& installed) {
  // The empty set gets its own layout, with "[]" on one line, which the loop below cannot produce.
  if (installed.models.empty()) return "{\n  \"models\": []\n}";
  std::string text = "{\n  \"models\": [";
  const char* separator = "\n";
  // std::set iterates in byte order, so the same ids always give the same text.
  for (const auto& id : installed.models) {
    text += separator;
    text += "    ";
    text += core::json::quote(id);
    separator = ",\n";
  }
  return text + "\n  ]\n}";
}

std::expected<void, std::string> save_installed_models(const fs::path& data_dir, const InstalledModels& installed) {
  std::error_code error;
  // An empty path names the current folder, so no folder is created for it.
  if (!data_dir.empty()) fs::create_directories(data_dir, error);
  if (error) return std::unexpected(core::os_error_text(error.value()));
  return core::write_atomic(data_dir / registry_file, std::string_view(installed_models_text(installed)));
}

bool is_model_installed(const InstalledModels& installed, std::string_view model_id) {
  return installed.models.contains(std::string(model_id));
}

void mark_model_installed(InstalledModels& installed, std::string_view model_id) {
  // On a std::set, emplace does nothing for an id that is already present.
  installed.models.emplace(model_id);
}

}  // namespace bridge
