// Asynchronous commands: the body runs on the shell's blocking pool and answers the call itself.
#pragma once

#include <functional>
#include <memory>

#include "app/commands.h"
#include "app/state.h"

namespace app {

// The application state of the call; when there is none, the call is rejected and null returned.
std::shared_ptr<AppState> state_or_reject(const shell::Invoke& call, shell::Responder& responder);

using TaskBody = std::function<void(AppState& state, shell::Responder& responder)>;

// Hands `body` to the blocking pool. A body that ends abnormally is answered with a CommandError
// carrying the failure's description.
void spawn_command_task(shell::Invoke call, TaskBody body);

}  // namespace app
