// A watcher put into any WebKitGTK window with LD_PRELOAD, so that the real program and the bare
// window detect the end condition the same way: when a view starts loading, a script is added that
// watches the page's DOM for the JavaScript condition in VOSSEL_WATCH_READY and posts once it holds.
// The moment (CLOCK_MONOTONIC ns) is written to the file VOSSEL_WATCH_OUT as "ready <ns>".
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <webkit2/webkit2.h>

namespace {

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool seen = false;
  if (seen) return;
  seen = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (const char* out = std::getenv("VOSSEL_WATCH_OUT")) {
    if (FILE* file = std::fopen(out, "w")) {
      std::fprintf(file, "ready %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      std::fclose(file);
    }
  }
}

void add_watcher(WebKitWebView* view) {
  static bool added = false;
  const char* ready = std::getenv("VOSSEL_WATCH_READY");
  if (added || ready == nullptr) return;
  added = true;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(manager, "script-message-received::vosselWatch", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "vosselWatch");
  const std::string script = std::string("(() => { const ready = () => { try { return !!(") + ready +
                             "); } catch (e) { return false; } };"
                             " const post = () => window.webkit.messageHandlers.vosselWatch.postMessage(1);"
                             " if (ready()) { post(); return; }"
                             " const watcher = new MutationObserver(() => { if (ready()) { watcher.disconnect(); post(); } });"
                             " watcher.observe(document, {childList: true, subtree: true, characterData: true}); })();";
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace

extern "C" {

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  using Load = void (*)(WebKitWebView*, const gchar*);
  static auto next = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  add_watcher(view);
  next(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri) {
  using Load = void (*)(WebKitWebView*, const gchar*, const gchar*);
  static auto next = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "webkit_web_view_load_html"));
  add_watcher(view);
  next(view, content, base_uri);
}

}
