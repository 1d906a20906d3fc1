// The application shell over GTK 3 and WebKitGTK 4.1: one builder, one event loop, the windows of
// the configuration, the page served from the embedded assets under the security policy, page
// calls to the program's dispatcher and to the shell's own services (under the grants), progress
// channels, the blocking pool and native file dialogs.
//
//   auto built = shell::Builder()
//                    .plugin(shell::dialog_facility())
//                    .setup(setup_app_state)
//                    .invoke_handler(dispatch_command)
//                    .build(std::move(context));
//   if (!built) { ...fatal... }
//   built->run(stop_bridges_on_exit);  // never returns
//
// Everything here runs on the main thread. The run-event hook gets `ready` once the windows exist
// and the setup hook has run, and `exit` after the event loop has stopped; the process then ends
// with exit code 0. With the environment variable VOSSEL_AUTOMATION=1 the web view may be driven
// by WebKitWebDriver; otherwise automation stays off.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "shell/invoke.h"

namespace shell {

namespace detail {
struct ShellState;
}

enum class RunEvent { ready, exit };

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunHook = std::function<void(App&, RunEvent)>;

struct ServiceCall;  // one call of a shell service (shell/gtk/internal.h)
using Service = std::function<void(ServiceCall&)>;

// A set of shell services with their implementations, registered with the builder. The grants
// decide which of them a page may call.
struct Facility {
  std::string name;
  std::map<std::string, Service> services;  // key "{family}|{command}"
};

// The native file dialogs (open, save) and message boxes (message, ask, confirm). The page's
// alert and confirm are routed to the message boxes.
Facility dialog_facility();

class Application;

class Builder {
 public:
  Builder();
  Builder& plugin(Facility facility);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(Dispatcher dispatcher);
  // Opens the display and prepares the web context; an error describes why it could not.
  std::expected<Application, std::string> build(config::AppContext context);

 private:
  std::vector<Facility> facilities_;
  SetupHook setup_;
  Dispatcher dispatcher_;
};

class Application {
 public:
  // Runs the event loop on this thread until the last window closes, then ends the process.
  [[noreturn]] void run(RunHook hook);

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<detail::ShellState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShellState> state_;
};

}  // namespace shell
