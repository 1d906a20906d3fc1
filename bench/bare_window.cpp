// The baseline of the start-up and idle-memory figures: a bare WebKitGTK window with the same GTK
// and WebKit set-up as the shell (window size, web context, autoplay policy) but no assets and no
// shell, showing a static page whose script sets the title to "ready". "--like-shell" also takes
// the shell's web settings (no GPU compositing, the document-viewer cache model) instead of
// WebKit's defaults.
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* page =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Vossel</title></head>"
    "<body><div id=\"root\">Loading Vossel</div><script>document.title = 'ready';</script></body></html>";

}  // namespace

int main(int argc, char** argv) {
  bool like_shell = false;
  for (int i = 1; i < argc; ++i) {
    like_shell = like_shell || std::strcmp(argv[i], "--like-shell") == 0;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies", policies, nullptr));
  if (like_shell) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
