// The windows of the configuration and the shell's window services.
#include <fmt/format.h>

#include "shell/gtk/internal.h"

namespace shell::detail {
namespace {

// Keeps the view on the application's own pages: a dropped file or a link elsewhere would
// otherwise replace the page (and the user's work) with a foreign document.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Only navigation actions are filtered. Other decision types return FALSE, which leaves WebKit's
  // default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && g_str_has_prefix(uri, (std::string(page_origin) + "/").c_str())) return FALSE;
  if (uri != nullptr && g_str_has_prefix(uri, "about:")) return FALSE;
  // Every other target, including a null URI, is ignored. Returning TRUE tells WebKit the decision
  // has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No page opens windows of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page's window.close() closes the window only for a driving WebDriver session; for the
// page it is a window action, which the grants refuse.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  // Outside automation the close request is dropped. Under automation every window closes, not
  // only the one whose page asked.
  if (!shell->automation) return;
  std::vector<GtkWidget*> windows;  // destroying one removes it from the map
  for (auto& [label, window] : shell->windows) {
    if (window->window != nullptr) windows.push_back(GTK_WIDGET(window->window));
  }
  // Destroying the last window quits the main loop through on_window_destroy.
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

// A heap record for the destroy handler, which frees it. It carries the label rather than a
// pointer, so the handler finds the window through the map and skips the cleanup if the window is
// already gone.
struct Destroyed {
  ShellState* shell;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* destroyed = static_cast<Destroyed*>(data);
  ShellState& shell = *destroyed->shell;
  if (Window* window = shell.window_by_label(destroyed->label)) {
    window->window = nullptr;
    window->view = nullptr;
    shell.windows.erase(destroyed->label);
  }
  delete destroyed;
  // When the map becomes empty, quitting the loop ends the event loop that Application::run is
  // driving.
  if (shell.windows.empty()) g_main_loop_quit(shell.loop);
}

// GTK reports logical sizes; multiplying by the integer scale factor gives device pixels, so
// 800x600 at scale 2 becomes 1600x1200.
nlohmann::json physical_size(GtkWindow* window, int width, int height) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {{"width", width * scale}, {"height", height * scale}};
}

GdkWindowState gdk_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized widget has no GdkWindow, so its state reads as 0: neither minimized nor
  // fullscreen.
  return gdk == nullptr ? GdkWindowState(0) : gdk_window_get_state(gdk);
}

// A service that answers at once with the JSON of `query`.
Service query(std::function<nlohmann::json(GtkWindow*)> query) {
  return [query = std::move(query)](ServiceCall& call) {
    call.responder->resolve_json(query(call.window.window).dump());
  };
}

// A service that changes the window and answers null.
Service action(std::function<std::expected<void, std::string>(ServiceCall&)> act) {
  return [act = std::move(act)](ServiceCall& call) {
    // An error text rejects the call; success always resolves with JSON null.
    if (auto done = act(call); !done) call.responder->reject_text(done.error());
    else call.responder->resolve_json("null");
  };
}

}  // namespace

// The keys follow the Facility form "window|name"; the page reaches them as "plugin:window|name".
std::map<std::string, Service> window_services() {
  std::map<std::string, Service> services;
  services["window|inner_size"] = query([](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return physical_size(w, width, height);
  });
  services["window|outer_size"] = query([](GtkWindow* w) {
    // The zeroed rectangle makes a window without a GdkWindow report 0x0.
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gdk, &frame);
    return physical_size(w, frame.width, frame.height);
  });
  // Comparing against FALSE turns the gboolean into a bool, so the JSON holds true or false rather
  // than 1 or 0.
  services["window|is_maximized"] = query([](GtkWindow* w) { return nlohmann::json(gtk_window_is_maximized(w) != FALSE); });
  services["window|is_minimized"] = query([](GtkWindow* w) { return nlohmann::json((gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
  services["window|is_fullscreen"] = query([](GtkWindow* w) { return nlohmann::json((gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
  services["window|is_focused"] = query([](GtkWindow* w) { return nlohmann::json(gtk_window_is_active(w) != FALSE); });
  services["window|is_visible"] = query([](GtkWindow* w) { return nlohmann::json(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
  services["window|is_resizable"] = query([](GtkWindow* w) { return nlohmann::json(gtk_window_get_resizable(w) != FALSE); });
  services["window|title"] = query([](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    return nlohmann::json(title == nullptr ? "" : title);
  });
  services["window|scale_factor"] = query([](GtkWindow* w) { return nlohmann::json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });

  services["window|close"] = action([](ServiceCall& call) -> std::expected<void, std::string> {
    // This requests a close as the window manager's button would. If the window is destroyed,
    // on_window_destroy removes its record.
    gtk_window_close(call.window.window);
    return {};
  });
  services["window|minimize"] = action([](ServiceCall& call) -> std::expected<void, std::string> {
    gtk_window_iconify(call.window.window);
    return {};
  });
  services["window|maximize"] = action([](ServiceCall& call) -> std::expected<void, std::string> {
    gtk_window_maximize(call.window.window);
    return {};
  });
  // Expects {"value": "text"}; a missing or non-string value is rejected with the invalid_args
  // message.
  services["window|set_title"] = action([](ServiceCall& call) -> std::expected<void, std::string> {
    const auto value = call.args.find("value");
    if (value == call.args.end() || !value->is_string()) {
      return std::unexpected(invalid_args("value", call.command, "expected a string"));
    }
    gtk_window_set_title(call.window.window, value->get<std::string>().c_str());
    return {};
  });
  // Expects {"value": {"width": 800, "height": 600}}. operator[] inserts null for a missing field,
  // which then fails is_number and rejects the call.
  services["window|set_size"] = action([](ServiceCall& call) -> std::expected<void, std::string> {
    const auto value = call.args.find("value");
    if (value == call.args.end() || !value->is_object() || !(*value)["width"].is_number() ||
        !(*value)["height"].is_number()) {
      return std::unexpected(invalid_args("value", call.command, "expected a size with width and height"));
    }
    // get<int> truncates fractions, so 800.7 becomes 800. The resize takes logical units while the
    // size queries report device pixels, so at scale 2 setting 800 reads back as 1600.
    gtk_window_resize(call.window.window, (*value)["width"].get<int>(), (*value)["height"].get<int>());
    return {};
  });
  return services;
}

// This is all or nothing: the first PNG that fails to decode stops the loop, no icon is set, and
// the reason is printed. With no images at all, "no image" is printed.
void set_default_icon(const config::AppContext& context) {
  if (!context.default_window_icon) return;
  g_autolist(GdkPixbuf) images = nullptr;
  std::string failure;
  for (const auto& png : context.default_window_icon->png_images) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    g_autoptr(GError) error = nullptr;
    if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      // The extra reference keeps each pixbuf alive after its loader is released; g_autolist drops
      // the list and these references on return.
      images = g_list_append(images, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    } else {
      failure = error != nullptr ? error->message : "no PNG loader";
      // The loader is closed before g_autoptr releases it, with a second error ignored.
      if (loader != nullptr) gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (!failure.empty()) break;
  }
  if (failure.empty() && images != nullptr) {
    gtk_window_set_default_icon_list(images);
  } else {
    fmt::print(stderr, "failed to load the default window icon from the application icon resource: {}\n",
               failure.empty() ? "no image" : failure);
  }
}

namespace {

// Loading the spelling dictionaries takes tens of milliseconds on the main thread, before the web
// processes are even started; the text area needs them only once the user types, so they are
// loaded a moment after the page has loaded and its first calls have been answered.
constexpr guint spell_checking_delay_ms = 1000;

gboolean on_spell_checking_due(gpointer data) {
  enable_spell_checking(*static_cast<ShellState*>(data));
  // G_SOURCE_REMOVE makes the timeout fire once.
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  // Every finished load before checking is on schedules another timeout. Any beyond the first do
  // nothing, because enable_spell_checking ignores later calls.
  if (event != WEBKIT_LOAD_FINISHED || shell.spell_checking) return;
  g_timeout_add(spell_checking_delay_ms, on_spell_checking_due, &shell);
}

}  // namespace

// The window is entered in the map before its page loads, so the page's first IPC request finds it
// through window_by_view.
std::expected<void, std::string> create_window(ShellState& shell, const config::WindowSettings& settings) {
  auto record = std::make_unique<Window>();
  record->label = settings.label;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk = GTK_WINDOW(window);
  gtk_window_set_title(gtk, settings.title.c_str());
  gtk_window_set_default_size(gtk, static_cast<int>(settings.width), static_cast<int>(settings.height));
  // Hints are set only when a minimum is configured; an unset dimension becomes 0.
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width.value_or(0));
    hints.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gtk, settings.resizable);
  gtk_window_set_decorated(gtk, settings.decorations);
  gtk_window_set_deletable(gtk, settings.closable);
  gtk_window_set_keep_above(gtk, settings.always_on_top);
  gtk_window_set_keep_below(gtk, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gtk, settings.skip_taskbar);
  gtk_window_set_accept_focus(gtk, settings.focus);
  if (settings.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(gtk);
  if (settings.fullscreen) gtk_window_fullscreen(gtk);

  // Clips play as soon as the page asks, without a user gesture.
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // is-controlled-by-automation can only be set when the view is constructed, hence the
  // g_object_new form.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context, "website-policies",
                                            policies, "is-controlled-by-automation", shell.automation ? TRUE : FALSE,
                                            nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
  // The page is a form with a player: drawn without GPU compositing it looks the same, and the web
  // process keeps no compositor buffers (tens of MiB) or GL context.
  webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Freed by on_window_destroy when the window is destroyed.
  auto* destroyed = new Destroyed{&shell, settings.label};
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), destroyed);

  record->window = gtk;
  record->view = WEBKIT_WEB_VIEW(view);
  shell.windows[settings.label] = std::move(record);

  const auto uri = fmt::format("{}/{}", page_origin, settings.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  if (settings.visible) gtk_widget_show_all(window);
  // The window is raised and focused only if it is shown and configured to accept focus.
  if (settings.visible && settings.focus) gtk_window_present(gtk);
  return {};
}

}  // namespace shell::detail
