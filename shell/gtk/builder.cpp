// The builder, the event loop and its ready and exit events.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <csignal>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>

#include "core/fs.h"
#include "shell/gtk/internal.h"

namespace shell {
namespace {

std::expected<std::filesystem::path, std::string> resource_dir() {
  auto folder = core::executable_dir();
  if (!folder) return std::unexpected(std::string("cannot find the executable"));
  return std::move(*folder);
}

bool automation_requested() {
  const char* value = std::getenv("VOSSEL_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

[[noreturn]] void fatal(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(nullptr);
  std::_Exit(101);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto& shell = *static_cast<detail::ShellState*>(data);
  // A driver can ask for the view before the ready event has been handled.
  detail::run_ready(shell);
  for (auto& [label, window] : shell.windows) {
    if (window->view != nullptr) return window->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::product_name).c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The user's languages in the form the spell checker takes ("en_US", "de"), most preferred first;
// American English when the locale names none (C, POSIX). Languages without a dictionary on
// this machine are skipped by WebKit.
std::vector<std::string> spell_checking_languages() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string_view language(*name);
    if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string_view::npos) continue;
    if (std::ranges::find(languages, language) == languages.end()) languages.emplace_back(language);
  }
  if (languages.empty()) languages.emplace_back("en_US");
  return languages;
}

gboolean on_ready(gpointer data) {
  auto& shell = *static_cast<detail::ShellState*>(data);
  shell.ready_source = 0;
  detail::run_ready(shell);
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace detail {

void enable_spell_checking(ShellState& shell) {
  if (shell.spell_checking) return;
  shell.spell_checking = true;
  const auto languages = spell_checking_languages();
  std::vector<const char*> list;
  for (const auto& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(shell.web_context, list.data());
  webkit_web_context_set_spell_checking_enabled(shell.web_context, TRUE);
}

// The ready event: the configured windows, the provider's setup, the program's setup, the hook.
void run_ready(ShellState& shell) {
  if (shell.ready) return;
  shell.ready = true;
  if (shell.ready_source != 0) {
    g_source_remove(shell.ready_source);
    shell.ready_source = 0;
  }
  set_default_icon(shell.context);
  for (const auto& settings : shell.context.config.windows) {
    if (!settings.create) continue;
    if (auto created = create_window(shell, settings); !created) {
      fatal(fmt::format("failed to create the window \"{}\": {}", settings.label, created.error()));
    }
  }
  shell.context.assets->setup(*shell.app);
  if (shell.setup) {
    if (auto done = shell.setup(*shell.app); !done) fatal(fmt::format("error while setting up Vossel: {}", done.error()));
  }
  if (shell.run_hook) shell.run_hook(*shell.app, RunEvent::ready);
  if (shell.windows.empty()) g_main_loop_quit(shell.loop);
}

Window* ShellState::window_by_label(std::string_view label) {
  const auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

Window* ShellState::window_by_view(WebKitWebView* view) {
  for (auto& [label, window] : windows) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

}  // namespace detail

Builder::Builder() = default;

Builder& Builder::plugin(Facility facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

std::expected<Application, std::string> Builder::build(config::AppContext context) {
  if (!context.assets) return std::unexpected(std::string("the context has no assets"));
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  g_set_application_name(context.config.product_name.c_str());

  auto shell = std::make_shared<detail::ShellState>();
  shell->policy = context.config.security.csp;
  shell->context = std::move(context);
  shell->app = std::make_shared<App>(resource_dir());
  shell->setup = std::move(setup_);
  shell->dispatcher = std::move(dispatcher_);
  shell->services = [] {
    std::map<std::string, Service, std::less<>> services;
    for (auto& [key, service] : detail::window_services()) services.emplace(key, std::move(service));
    return services;
  }();
  for (auto& facility : facilities_) {
    for (auto& [key, service] : facility.services) shell->services.insert_or_assign(key, std::move(service));
  }
  shell->automation = automation_requested();
  shell->loop = g_main_loop_new(nullptr, FALSE);
  shell->web_context = webkit_web_context_new();
  // One page that never navigates: no back-forward page cache and a small memory cache.
  webkit_web_context_set_cache_model(shell->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (shell->automation) {
    webkit_web_context_set_automation_allowed(shell->web_context, TRUE);
    g_signal_connect(shell->web_context, "automation-started", G_CALLBACK(on_automation_started), shell.get());
  }
  detail::register_schemes(*shell);
  return Application(std::move(shell));
}

void Application::run(RunHook hook) {
  auto& shell = *state_;
  shell.run_hook = std::move(hook);
  shell.ready_source = g_idle_add(on_ready, &shell);
  // SIGTERM and SIGINT leave the loop, so that the exit below (bridge servers stopped) runs as it
  // does after the last window is closed.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    g_unix_signal_add(signal_number, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_CONTINUE;
    }, shell.loop);
  }
  g_main_loop_run(shell.loop);
  if (shell.run_hook) shell.run_hook(*shell.app, RunEvent::exit);
  // Work still running on the pool is not waited for; it ends with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace shell
