// The shell's own parts, shared by its source files. Main thread only, except `MainQueue::post`
// and the atomic `answered` flag of a `PendingCall`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shell::detail {

// The page origin and the IPC endpoint as the page sees them.
inline constexpr const char* page_scheme = "vossel";
inline constexpr const char* page_origin = "vossel://localhost";
inline constexpr const char* ipc_endpoint = "ipc://localhost";

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Per page instance (a fresh one on every load), the number of its next reply or message.
  std::map<std::string, std::uint64_t, std::less<>> next_seq;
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
void register_schemes(ShellState& shell);                       // schemes.cpp
void send_channel_message(ShellState& shell, const std::string& label, const std::string& page,
                          std::uint64_t id, std::string json_text);  // pending_call.cpp, main thread
std::expected<void, std::string> create_window(ShellState& shell, const config::WindowSettings& settings);  // window.cpp
void set_default_icon(const config::AppContext& context);       // window.cpp
std::map<std::string, Service> window_services();               // window.cpp
void run_ready(ShellState& shell);                               // builder.cpp, once
// Loads the dictionaries of the user's languages and turns checking on; later calls do nothing.
void enable_spell_checking(ShellState& shell);                   // builder.cpp, main thread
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
