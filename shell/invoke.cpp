#include "shell/invoke.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"

namespace shell {

// Bodies can block for minutes (an installation), so a busy pool grows instead of queueing a
// short body behind a long one. Threads never retire early: a child process tied to the thread
// that forked it must not lose its parent while the program runs.
class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 64;

  ~BlockingPool() {
    {
      std::lock_guard hold(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
    for (auto& thread : threads_) {
      // The last owner of the App may be a body on one of these threads; that thread finishes
      // on its own, holding the shared part alive.
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
      else thread.join();
    }
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard hold(shared_->mutex);
      shared_->queue.push_back(std::move(job));
      if (shared_->idle < shared_->queue.size() && threads_.size() < max_threads) {
        threads_.emplace_back([shared = shared_] { run(*shared); });
      }
    }
    shared_->wake.notify_one();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void run(Shared& shared) {
    std::unique_lock hold(shared.mutex);
    for (;;) {
      ++shared.idle;
      shared.wake.wait(hold, [&] { return shared.stopping || !shared.queue.empty(); });
      --shared.idle;
      if (shared.queue.empty()) return;  // stopping, and every job handed over has run
      auto job = std::move(shared.queue.front());
      shared.queue.pop_front();
      hold.unlock();
      job();
      job = nullptr;  // release what the body captured before taking the lock again
      hold.lock();
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> threads_;  // touched under shared_->mutex in submit, then by ~BlockingPool
};

App::App(std::expected<std::filesystem::path, std::string> resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

App::~App() = default;

std::expected<std::filesystem::path, std::string> App::resource_dir() const { return resource_dir_; }

void App::spawn_blocking(std::function<void()> body,
                         std::function<void(std::string failure)> on_failure) {
  std::call_once(pool_once_, [this] { pool_ = std::make_unique<BlockingPool>(); });
  pool_->submit([body = std::move(body), on_failure = std::move(on_failure)] {
    try {
      body();
    } catch (...) {
      auto text = failure_text(std::current_exception());
      if (on_failure) {
        try {
          on_failure(std::move(text));
        } catch (...) {
          std::fputs("a task's failure handler failed\n", stderr);
        }
      } else {
        fmt::print(stderr, "a blocking task failed: {}\n", text);
      }
    }
  });
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

namespace {

// The value under `key`, or the argument text for a missing key.
std::expected<const nlohmann::json*, std::string> find_arg(const Invoke& call, std::string_view key) {
  if (call.args.is_object()) {
    const auto found = call.args.find(key);
    if (found != call.args.end()) return &*found;
  }
  return std::unexpected(invalid_args(key, call.command, missing_key(call.command, key)));
}

constexpr std::string_view channel_prefix = "__CHANNEL__:";

}  // namespace

std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
  return core::json::ValueSource(value).invalid_type(expected).message;
}

std::expected<std::string, std::string> string_arg(const Invoke& call, std::string_view key) {
  auto value = find_arg(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(key, call.command, wrong_type(**value, "a string")));
  }
  return (*value)->get<std::string>();
}

std::expected<double, std::string> number_arg(const Invoke& call, std::string_view key) {
  auto value = find_arg(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) {
    return std::unexpected(invalid_args(key, call.command, wrong_type(**value, "f32")));
  }
  return (*value)->get<double>();
}

std::expected<std::shared_ptr<Channel>, std::string> channel_arg(const Invoke& call,
                                                                 std::string_view key) {
  auto value = find_arg(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(key, call.command, wrong_type(**value, "a string")));
  }
  const auto text = (*value)->get<std::string>();
  std::uint64_t id = 0;
  bool valid = text.starts_with(channel_prefix) && text.size() > channel_prefix.size();
  for (std::size_t i = channel_prefix.size(); valid && i < text.size(); ++i) {
    const char c = text[i];
    valid = c >= '0' && c <= '9' && id <= (UINT64_MAX - 9) / 10;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || !call.open_channel) {
    return std::unexpected(invalid_args(
        key, call.command,
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", text,
                    channel_prefix)));
  }
  return call.open_channel(id);
}

std::string failure_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "task ended by a non-standard exception";
}

}  // namespace shell
