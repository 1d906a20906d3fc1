// Test doubles of the shell, for command tests without a display.
//
//   auto app = std::make_shared<shell::App>(std::filesystem::path("/tmp/res"));  // a real App:
//   auto call = shell::testing::make_call(app, "generate", {{"request", ...}});  // real pool
//   EXPECT_TRUE(dispatch_command(std::move(call.invoke)));
//   auto answer = call.record->wait();   // blocks until the first answer (or the time limit)
//   EXPECT_EQ(answer->kind, shell::testing::Answer::Kind::reject_json);
//
// The recording keeps the first answer and counts every answer, so a test can check that a call
// was answered exactly once. Channels opened by `channel_arg` are recorded per id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/invoke.h"

namespace shell::testing {

struct Answer {
  enum class Kind { resolve_json, resolve_bytes, reject_json, reject_text };
  Kind kind;
  std::string text;                 // the JSON text or the plain text
  std::vector<std::uint8_t> bytes;  // resolve_bytes only
};

class RecordingChannel final : public Channel {
 public:
  void send(std::string json_text) override {
    std::lock_guard hold(mutex_);
    messages_.push_back(std::move(json_text));
  }
  std::vector<std::string> messages() const {
    std::lock_guard hold(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// What happened to one call: its answers and the channels it opened.
class Record {
 public:
  void answer(Answer answer) {
    {
      std::lock_guard hold(mutex_);
      ++answers_;
      if (!first_) first_ = std::move(answer);
    }
    answered_.notify_all();
  }

  // Waits for the first answer; nothing when none came within `limit`.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock hold(mutex_);
    answered_.wait_for(hold, limit, [this] { return first_.has_value(); });
    return first_;
  }

  std::optional<Answer> first() const {
    std::lock_guard hold(mutex_);
    return first_;
  }
  int answer_count() const {
    std::lock_guard hold(mutex_);
    return answers_;
  }

  std::shared_ptr<RecordingChannel> channel(std::uint64_t id) {
    std::lock_guard hold(mutex_);
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<RecordingChannel>();
    return slot;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::optional<Answer> first_;
  int answers_ = 0;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
};

class RecordingResponder final : public Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void resolve_json(std::string json_text) override {
    record_->answer({Answer::Kind::resolve_json, std::move(json_text), {}});
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    record_->answer({Answer::Kind::resolve_bytes, {}, std::move(bytes)});
  }
  void reject_json(std::string json_text) override {
    record_->answer({Answer::Kind::reject_json, std::move(json_text), {}});
  }
  void reject_text(std::string text) override {
    record_->answer({Answer::Kind::reject_text, std::move(text), {}});
  }

 private:
  std::shared_ptr<Record> record_;
};

struct Call {
  Invoke invoke;
  std::shared_ptr<Record> record;
};

inline Call make_call(std::shared_ptr<App> app, std::string command, nlohmann::json args = nlohmann::json::object(),
                      std::string window_label = "main") {
  auto record = std::make_shared<Record>();
  Invoke invoke{std::move(command), std::move(args), std::move(window_label), std::move(app),
                std::make_unique<RecordingResponder>(record),
                [record](std::uint64_t id) -> std::shared_ptr<Channel> { return record->channel(id); }};
  return {std::move(invoke), record};
}

}  // namespace shell::testing
