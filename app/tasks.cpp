/*
 * Runs each command body on the app's blocking pool and answers the call with its Outcome. The
 * responder and state are held by shared_ptr in both callbacks, so they outlive the Invoke.
 */
#include "app/tasks.h"

#include "app/commands.h"

namespace app {

void answer(shell::Responder& responder, Outcome outcome) {
  if (!outcome) return responder.reject_json(command_error_value(outcome.error()));
  // A JSON reply's text is moved straight into resolve_json. Otherwise the variant must hold
  // bytes, which are resolved as binary.
  if (auto* json = std::get_if<JsonReply>(&*outcome)) return responder.resolve_json(std::move(json->text));
  responder.resolve_bytes(std::get<std::vector<std::uint8_t>>(std::move(*outcome)));
}

std::shared_ptr<AppState> state_or_reject(const shell::Invoke& call, shell::Responder& responder) {
  auto state = call.app->state<AppState>();
  if (!state) responder.reject_text("the application state is not ready");
  return state;
}

void spawn_command_task(shell::Invoke call, TaskBody body) {
  std::shared_ptr<shell::Responder> responder = std::move(call.responder);
  auto state = state_or_reject(call, *responder);
  if (!state) return;
  // The second callback handles a task that ends abnormally, turning its failure text into the
  // same command error a body would return.
  call.app->spawn_blocking([responder, state, body = std::move(body)] { answer(*responder, body(*state)); },
                           [responder](std::string failure) { answer(*responder, std::unexpected(std::move(failure))); });
}

}  // namespace app
