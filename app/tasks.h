// How a command's body is run and answered: bodies give a reply or the message of the command's
// error, and this is the one place where that message becomes the error the page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/state.h"
#include "shell/invoke.h"

namespace app {

// A reply as compact JSON text.
struct JsonReply {
  std::string text;
};

// What a body answers with: JSON, or bytes that the page receives as an ArrayBuffer.
using Reply = std::variant<JsonReply, std::vector<std::uint8_t>>;

// A body's result: the reply, or the message of the command's error.
using Outcome = std::expected<Reply, std::string>;

// Resolves with the reply, or rejects with {"code":"error","message":...}.
void answer(shell::Responder& responder, Outcome outcome);

// The application state of the call; when there is none, the call is rejected and null returned.
std::shared_ptr<AppState> state_or_reject(const shell::Invoke& call, shell::Responder& responder);

using TaskBody = std::function<Outcome(AppState& state)>;

// Hands `body` to the blocking pool and answers the call with its outcome. A body that ends
// abnormally is answered with a command error carrying the failure's description.
void spawn_command_task(shell::Invoke call, TaskBody body);

}  // namespace app
