// The bridge job: every bridge server dies with the application.
//
// Linux has no job objects. A server is instead started with PR_SET_PDEATHSIG (SIGKILL) and in a
// process group of its own. The death signal follows the thread that forked, not the process, so
// every server is forked by one thread that lives as long as the process: the job's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "core/process.h"

namespace bridge {

class BridgeJob {
 public:
  // Starts the job's thread; throws std::system_error when the thread cannot be made.
  BridgeJob();
  BridgeJob(const BridgeJob&) = delete;
  BridgeJob& operator=(const BridgeJob&) = delete;
  ~BridgeJob() = delete;  // its thread may use it at any time until the process ends

  // Spawns the command on the job's thread with die_with_parent set, and waits for the result.
  std::expected<core::Child, std::string> start(core::Command command);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
};

// A new job that lives until the process ends (its thread uses it), or null when its thread
// cannot be started.
BridgeJob* create_bridge_job();

// The process's job, made by `create_bridge_job` on first use (thread-safe) and never destroyed;
// null for the rest of the process when it could not be made.
BridgeJob* bridge_job();

// Starts a bridge process inside the job. Without a job it is started on the calling thread as a
// plain child, outside any job, and nothing is reported. (The assignment has to happen before
// exec here, so it starts the process rather than taking a running one.)
std::expected<core::Child, std::string> assign_to_bridge_job(core::Command command);

}  // namespace bridge
