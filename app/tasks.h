// Asynchronous commands: the body runs on the shell's blocking pool and answers the call itself.
#pragma once

#include <functional>
#include <memory>

#include "app/commands.h"
#include "app/state.h"

namespace app {

using TaskBody = std::function<void(AppState& state, shell::Responder& responder)>;

// Hands `body` to the blocking pool. A body that ends abnormally is answered with a CommandError
// carrying the failure's description.
void spawn_command_task(shell::Invoke call, TaskBody body);

}  // namespace app
