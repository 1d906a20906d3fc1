#include "app/tasks.h"

namespace app {

std::shared_ptr<AppState> state_or_reject(const shell::Invoke& call, shell::Responder& responder) {
  auto state = call.app->state<AppState>();
  if (!state) responder.reject_text("the application state is not ready");
  return state;
}

void spawn_command_task(shell::Invoke call, TaskBody body) {
  std::shared_ptr<shell::Responder> responder = std::move(call.responder);
  auto state = state_or_reject(call, *responder);
  if (!state) return;
  call.app->spawn_blocking(
      [responder, state, body = std::move(body)] { body(*state, *responder); },
      [responder](std::string failure) {
        responder->reject_json(command_error_to_value(command_error(std::move(failure))));
      });
}

}  // namespace app
