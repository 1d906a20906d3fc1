// The main thread's one queue, and the reader that brings page-call bodies to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace shell::detail {

// The one FIFO through which every reply and channel message reaches the main thread: answers
// are numbered when they leave it, so the page sees them in the order they were posted.
class MainQueue {
 public:
  void post(std::function<void()> job);  // any thread

 private:
  static gboolean drain(gpointer self);
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

// Reads and parses the bodies of page calls on a thread of its own, one after another in the
// order the calls arrived, and hands each result back through the main queue: a large argument
// stalls neither the window nor the answers of calls already running, and calls still reach the
// dispatcher in the order the page made them.
class BodyReader {
 public:
  using Done = std::function<void(std::expected<nlohmann::json, std::string>)>;
  explicit BodyReader(MainQueue& queue) : queue_(queue) {}
  ~BodyReader();
  // Main thread. Takes the stream (which may be null for no body); `done` runs on the main thread.
  void read(GInputStream* stream, Done done);

 private:
  struct Job {
    GInputStream* stream;
    Done done;
  };
  void run();
  MainQueue& queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The arguments of a page call: its body as a JSON object ({} for no body), or why not.
// Worker thread; the stream is a plain GIO stream over the body in memory.
std::expected<nlohmann::json, std::string> read_arguments(GInputStream* stream);

}  // namespace shell::detail
