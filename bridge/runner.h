// The runner lock: bridge work (environment, server, one request) runs one call at a time.
#pragma once

#include <string_view>
#include <variant>

#include "core/breakable_lock.h"

namespace bridge {

// Guards no data. A holder that fails while holding it breaks it for the rest of the process.
// Lock order: runner_lock before bridge_servers, never the other way round.
using RunnerLock = core::BreakableLock<std::monostate>;

// What a call answers when an earlier holder broke the lock.
inline constexpr std::string_view runner_stopped_message = "The model runner stopped after an earlier error.";

// Created unlocked on first use (thread-safe) and kept until the process ends.
RunnerLock& runner_lock();

}  // namespace bridge
