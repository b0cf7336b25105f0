// A bare GTK window with one WebKit view, set up as the launcher sets up the
// view of its built-in page (platform/linux/webkit_setup.h: the switches
// around GTK's and WebKit's start, the web context, the view's settings),
// showing a given address: WebKit's own floor, which the idle footprint
// benchmark subtracts from the launcher's.
//   velmora_bench_bare_webview [url]   (about:blank when none is given)
#include "platform/linux/webkit_setup.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

using namespace velmora::platform;

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : "about:blank";
  const auto switches = webkit_setup::set_start_switches();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto* context = webkit_setup::new_context(nullptr, nullptr);
  webkit_setup::clear_toolkit_switches(switches);

  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The launcher's built-in page has media capture on.
  auto* settings = webkit_setup::new_view_settings(true, false);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url);
  if (switches.render_device) webkit_setup::clear_render_device_switch();
  gtk_widget_show_all(window);
  g_unix_signal_add(
      SIGTERM, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
