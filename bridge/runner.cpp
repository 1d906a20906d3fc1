/*
 * Hands out the one process-wide runner lock, built on first call.
 */
#include "bridge/runner.h"

namespace bridge {

RunnerLock& runner_lock() {
  static RunnerLock lock;
  return lock;
}

}  // namespace bridge
