/*
 * Runs spawns on one detached worker thread fed through a mutex-guarded queue, so every process
 * the job starts is forked by that same thread. A caller of start queues a task and blocks on a
 * future until the worker has spawned. The process-wide job is made once and never freed; when it
 * cannot be made, spawning falls back to the caller's thread.
 */
#include "bridge/job.h"

#include <future>
#include <system_error>
#include <thread>

namespace bridge {

BridgeJob::BridgeJob() {
  // The thread owns nothing and is never joined: it ends with the process.
  std::thread([this] { run(); }).detach();
}

void BridgeJob::run() {
  while (true) {
    std::function<void()> next;
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [this] { return !work_.empty(); });
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

std::expected<core::Child, std::string> BridgeJob::start(core::Command command) {
  command.die_with_parent = true;
  std::promise<std::expected<core::Child, std::string>> result;
  auto started = result.get_future();
  {
    std::lock_guard hold(mutex_);
    // The task refers to start's locals by reference; they stay alive because start blocks on the
    // future until the task has set it.
    work_.emplace_back([&] {
      try {
        result.set_value(core::spawn(command));
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
  }
  wake_.notify_one();
  return started.get();
}

BridgeJob* create_bridge_job() {
  try {
    return new BridgeJob();
  } catch (const std::system_error&) {
    return nullptr;
  }
}

BridgeJob* bridge_job() {
  // A function-local static is initialised once even with concurrent first callers; a null result
  // is kept, so creation is never retried.
  static BridgeJob* const job = create_bridge_job();
  return job;
}

std::expected<core::Child, std::string> assign_to_bridge_job(core::Command command) {
  if (BridgeJob* job = bridge_job()) return job->start(std::move(command));
  return core::spawn(command);
}

}  // namespace bridge
