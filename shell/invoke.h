// The shell's interface towards the program's commands, free of GTK and WebKit.
//
// A page call reaches the program as one `Invoke`: the command name, its JSON arguments, the label
// of the calling window, the application handle and a `Responder`. The dispatcher
// (`Dispatcher`) takes the call by value and returns true when it handled the name; the shell
// rejects every call it returned false for with "Command {} not found". Every call gets exactly
// one answer: the first answer through the Responder counts, later ones are ignored, and a
// Responder destroyed unanswered after a handled call rejects with a fixed text of the shell.
//
// Ownership: the Invoke owns its Responder; the App is shared by the shell and every task that
// holds a copy of the pointer. Responder and Channel may be used from any thread; the shell
// carries every answer and message back to the main thread in one order.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

// The reply handle of one page call. Thread-safe; the first answer counts, later ones are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve_json(std::string json_text) = 0;            // compact JSON text, sent as is
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;  // the page gets an ArrayBuffer
  virtual void reject_json(std::string json_text) = 0;  // the page's promise rejects with the value
  virtual void reject_text(std::string text) = 0;       // rejects with a plain string
};

// A host-to-page progress channel that the page created and passed as an argument. Messages reach
// the page in the order they were sent, interleaved in order with the replies of page calls. A
// message for a page that has gone away is dropped.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(std::string json_text) = 0;  // compact JSON text, handed to the page's callback
};

// The joinable pool behind `App::spawn_blocking`. Threads are started as work arrives (up to a
// cap) and live until the pool is destroyed, which waits for every body already handed over.
class BlockingPool;

// The application handle: managed state, the resource folder and the task runtime.
class App {
 public:
  explicit App(std::expected<std::filesystem::path, std::string> resource_dir);
  ~App();  // waits for the bodies handed to spawn_blocking
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers one value per type; the first registration of a type wins (later ones are ignored).
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard hold(state_mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }

  // The managed value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard hold(state_mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // The folder that holds the application's resources (the executable's folder), or why it
  // cannot be told.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // Runs `body` on the blocking pool, which is created on first use. When `body` throws, the
  // failure's text (see `failure_text`) goes to `on_failure`, on the same pool thread; without
  // `on_failure` it is written to standard error.
  void spawn_blocking(std::function<void()> body,
                      std::function<void(std::string failure)> on_failure = nullptr);

 private:
  std::expected<std::filesystem::path, std::string> resource_dir_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::once_flag pool_once_;
  std::unique_ptr<BlockingPool> pool_;
};

// One page call, as the shell hands it to the dispatcher.
struct Invoke {
  std::string command;
  nlohmann::json args;  // always a JSON object (an absent or non-object body becomes {})
  std::string window_label;
  std::shared_ptr<App> app;
  std::unique_ptr<Responder> responder;
  // Opens the host side of the page's channel with this id; set by the shell.
  std::function<std::shared_ptr<Channel>(std::uint64_t id)> open_channel;
};

// The dispatcher: true when the command name was handled (then the dispatcher answers through the
// responder, now or later), false for a name it does not know.
using Dispatcher = std::function<bool(Invoke)>;

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

// The JSON reader's description of a value of the wrong type, in the shell's words:
// "invalid type: {what the value is}, expected {expected}", e.g.
// `invalid type: string "fast", expected f32`, `invalid type: null, expected a string`.
std::string wrong_type(const nlohmann::json& value, std::string_view expected);

// The argument readers of the shell. Each gives the value under `key` or the finished argument
// text (`invalid_args` with `missing_key` or `wrong_type` as the cause) to reject the call with.
std::expected<std::string, std::string> string_arg(const Invoke& call, std::string_view key);
std::expected<double, std::string> number_arg(const Invoke& call, std::string_view key);  // "f32"

// Reads a channel reference, the string "__CHANNEL__:<id>", and opens the host side of it.
// Errors: a missing key, a non-string (`wrong_type` ... "a string"), or
// "invalid channel value `{value}`, expected a string in the `__CHANNEL__:ID` format".
std::expected<std::shared_ptr<Channel>, std::string> channel_arg(const Invoke& call,
                                                                 std::string_view key);

// The task runtime's description of a failure that ended a body: the exception's what(), or
// "task ended by a non-standard exception" for anything that is not a std::exception.
std::string failure_text(std::exception_ptr failure);

}  // namespace shell
