#include "shell/gtk/main_queue.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "shell/invoke.h"

namespace shell::detail {
namespace {

std::string unreadable_arguments(std::string_view cause) {
  return fmt::format("the arguments of the page call could not be read: {}", cause);
}

}  // namespace

std::expected<nlohmann::json, std::string> read_arguments(GInputStream* stream) {
  std::string body;
  if (stream != nullptr) {
    std::vector<char> block(1 << 16);
    for (;;) {
      g_autoptr(GError) error = nullptr;
      const gssize got = g_input_stream_read(stream, block.data(), block.size(), nullptr, &error);
      if (got < 0) return std::unexpected(unreadable_arguments(error != nullptr ? error->message : "unknown error"));
      if (got == 0) break;
      body.append(block.data(), static_cast<std::size_t>(got));
    }
  }
  if (body.empty()) return nlohmann::json::object();
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected(std::string("the arguments of a page call must be a JSON object"));
  }
  return args;
}

void MainQueue::post(std::function<void()> job) {
  std::lock_guard hold(mutex_);
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    // An idle source, never an immediate call: a job posted from the main thread while the
    // queue drains must wait behind the jobs already queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }
}

gboolean MainQueue::drain(gpointer self) {
  auto& queue = *static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard hold(queue.mutex_);
    batch.swap(queue.jobs_);
    queue.scheduled_ = false;
  }
  // A failing job must not take the jobs behind it, or the main loop, with it.
  for (auto& job : batch) {
    try {
      job();
    } catch (...) {
      fmt::print(stderr, "a reply to the page failed: {}\n", failure_text(std::current_exception()));
    }
  }
  return G_SOURCE_REMOVE;
}

BodyReader::~BodyReader() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& job : jobs_) g_clear_object(&job.stream);
}

void BodyReader::read(GInputStream* stream, Done done) {
  {
    std::lock_guard hold(mutex_);
    jobs_.push_back({stream, std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void BodyReader::run() {
  std::unique_lock hold(mutex_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    std::expected<nlohmann::json, std::string> args;
    try {
      args = read_arguments(job.stream);
    } catch (...) {  // memory ran out for a huge body
      args = std::unexpected(unreadable_arguments(failure_text(std::current_exception())));
    }
    // One job per call, in arrival order: the calls reach the dispatcher in the order they came.
    // The stream is released on the main thread, where WebKit made it.
    queue_.post([stream = job.stream, done = std::move(job.done), args = std::move(args)]() mutable {
      g_autoptr(GInputStream) owned = stream;
      done(std::move(args));
    });
    hold.lock();
  }
}

}  // namespace shell::detail
