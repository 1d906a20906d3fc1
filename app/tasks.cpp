#include "app/tasks.h"

namespace app {

void spawn_command_task(shell::Invoke call, TaskBody body) {
  std::shared_ptr<shell::Responder> responder = std::move(call.responder);
  auto state = call.app->state<AppState>();
  if (!state) return responder->reject_text("the application state is not ready");
  call.app->spawn_blocking(
      [responder, state, body = std::move(body)] { body(*state, *responder); },
      [responder](std::string failure) {
        responder->reject_json(command_error_to_value(command_error(std::move(failure))));
      });
}

}  // namespace app
