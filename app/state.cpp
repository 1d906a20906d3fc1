/*
 * Registers one shared AppState per app, holding the data folder from resolve_data_dir and the
 * resource folder when the shell reports one.
 */
#include "app/state.h"

#include "app/settings.h"
#include "shell/invoke.h"

namespace app {

void setup_app_state(shell::App& app) {
  auto resources = app.resource_dir();
  std::optional<std::filesystem::path> resource_dir;
  if (resources) resource_dir = std::move(*resources);
  app.manage(std::make_shared<AppState>(resolve_data_dir(), std::move(resource_dir)));
}

}  // namespace app
