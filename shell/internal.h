// The shell's own parts, shared by its source files. Main thread only, except `MainQueue::post`
// and the atomic `answered` flag of a `PendingCall`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "shell/shell.h"

namespace shell::detail {

// The page origin and the IPC endpoint as the page sees them.
inline constexpr const char* page_scheme = "vossel";
inline constexpr const char* page_origin = "vossel://localhost";
inline constexpr const char* ipc_endpoint = "ipc://localhost";

// The one FIFO through which every reply and channel message reaches the main thread: answers
// are numbered when they leave it, so the page sees them in the order they were posted.
class MainQueue {
 public:
  void post(std::function<void()> job);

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

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Per page instance (a fresh one on every load), the number of its next reply or message.
  std::map<std::string, std::uint64_t, std::less<>> next_seq;
};

struct Reply {
  enum class Kind { resolve_json, resolve_bytes, reject_json, reject_text };
  Kind kind;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

struct ShellState;

// One page call in flight: the request that the reply finishes.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(ShellState& shell, WebKitURISchemeRequest* request, std::string label, std::string page,
              std::string command);
  ~PendingCall();
  // Any thread; the first answer counts.
  void answer(Reply reply);
  bool answered() const { return answered_; }
  void mark_handled() { handled_ = true; }
  const std::string& command() const { return command_; }
  const std::string& page() const { return page_; }
  const std::string& label() const { return label_; }

 private:
  friend class PendingResponder;
  void finish(Reply reply);  // main thread
  ShellState& shell_;
  WebKitURISchemeRequest* request_;
  std::string label_;
  std::string page_;
  std::string command_;
  std::atomic<bool> answered_{false};
  bool handled_ = false;  // main thread
};

// The Responder handed to the program and to services.
class PendingResponder final : public Responder {
 public:
  explicit PendingResponder(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}
  ~PendingResponder() override;
  void resolve_json(std::string json_text) override;
  void resolve_bytes(std::vector<std::uint8_t> bytes) override;
  void reject_json(std::string json_text) override;
  void reject_text(std::string text) override;

 private:
  std::shared_ptr<PendingCall> call_;
};

struct ShellState {
  config::AppContext context;
  std::shared_ptr<App> app;
  SetupHook setup;
  Dispatcher dispatcher;
  RunHook run_hook;
  std::map<std::string, Service, std::less<>> services;
  MainQueue queue;
  BodyReader bodies{queue};  // after the queue it posts to
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool automation = false;
  guint ready_source = 0;  // the pending ready event, until it has run
  bool ready = false;
  bool spell_checking = false;  // turned on once, after the first page has loaded
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::string policy;

  Window* window_by_label(std::string_view label);
  Window* window_by_view(WebKitWebView* view);
};

// Parts implemented in the shell's source files.
void register_schemes(ShellState& shell);                       // ipc.cpp
void send_channel_message(ShellState& shell, const std::string& label, const std::string& page,
                          std::uint64_t id, std::string json_text);  // ipc.cpp, main thread
std::expected<void, std::string> create_window(ShellState& shell, const config::WindowSettings& settings);  // window.cpp
void set_default_icon(const config::AppContext& context);       // window.cpp
std::map<std::string, Service> window_services();               // window.cpp
void run_ready(ShellState& shell);                               // shell.cpp, once
// Loads the dictionaries of the user's languages and turns checking on; later calls do nothing.
void enable_spell_checking(ShellState& shell);                   // shell.cpp, main thread
// Routes the page's alert and confirm to the dialog facility's boxes, through the grants.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer shell);  // dialog.cpp

}  // namespace shell::detail

namespace shell {

// What a shell service gets.
struct ServiceCall {
  detail::ShellState& shell;
  detail::Window& window;
  nlohmann::json args;
  std::string command;  // as the page named it, "plugin:dialog|open"
  std::unique_ptr<Responder> responder;
};

}  // namespace shell
