// The runner lock: bridge work (environment, server, one request) runs one call at a time.
#pragma once

#include <variant>

#include "core/breakable_lock.h"

namespace bridge {

// Guards no data. A holder that fails while holding it breaks it for the rest of the process.
// Lock order: runner_lock before bridge_servers, never the other way round.
using RunnerLock = core::BreakableLock<std::monostate>;

// Created unlocked on first use (thread-safe) and kept until the process ends.
RunnerLock& runner_lock();

}  // namespace bridge
