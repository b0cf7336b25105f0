// Pop-ups: a page's window.open becomes a window of the same kind as its
// opener, unless the address would reach the user's other programs, no user
// gesture asked for it (one pop-up per click or key press), or its
// application window has `popup_limit` pop-ups open already.
#include "platform/linux/desktop_gtk_internal.h"

#include "util/log.h"

#include <fmt/format.h>

namespace velmora::platform::gtk_desktop {

namespace {

// A refused address as the log shows it: a data: URL may be megabytes long.
std::string abridged(std::string_view url) {
  constexpr std::size_t shown = 200;
  if (url.size() <= shown) return std::string(url);
  return std::string(url.substr(0, shown)) + "…";
}

}  // namespace

// A new window asked for by the page of `opener`, a window of the same kind:
// WebKit loads the request into its view; it is shown once WebKit says the
// page is ready, and titled from its page.
WindowRec* LinuxDesktop::open_popup(const WindowRec& opener, const std::string& url) {
  WindowOptions options = opener.options;
  // "/" never occurs in a label made from an application id, so a pop-up
  // cannot take the label of an application's own window.
  options.label = fmt::format("{}/{}", opener.label, ++popups_);
  options.title = options_.display_name;
  options.url = url;
  options.visible = false;
  options.icon.reset();
  options.on_page_load = nullptr;
  auto* rec = add_window(options, nullptr, opener.view);
  g_signal_connect(rec->view, "ready-to-show", G_CALLBACK(&on_ready_to_show), rec);
  g_signal_connect(rec->view, "notify::title", G_CALLBACK(&on_title_changed), rec);
  log::main()->info("nouvelle fenêtre {} depuis {}", rec->label, opener.label);
  return rec;
}

GtkWidget* LinuxDesktop::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  return guarded("nouvelle fenêtre", static_cast<GtkWidget*>(nullptr), [&]() -> GtkWidget* {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    // Nothing of a remote page's choosing reaches the user's other programs:
    // a mailto: or file: window is refused, never handed to the system.
    // Windows beyond the gesture's one or the application's bound are
    // refused alike: a click handler may ask for thousands.
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    if (!may_open_in_new_window(url) || !rec->popup_gate.admit(gesture, rec->desktop->popups_open_for(rec->label))) {
      log::main()->warn("nouvelle fenêtre refusée depuis {} : {}", rec->label, abridged(url));
      return nullptr;
    }
    return GTK_WIDGET(rec->desktop->open_popup(*rec, url)->view);
  });
}

std::size_t LinuxDesktop::popups_open_for(std::string_view label) const {
  const std::string prefix = std::string(popup_owner(label)) + "/";
  std::size_t open = 0;
  for (auto it = windows_.lower_bound(prefix); it != windows_.end() && it->first.starts_with(prefix); ++it) ++open;
  return open;
}

gboolean LinuxDesktop::on_view_input(GtkWidget*, GdkEvent* event, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  // As browsers count activation: any button, any key but Escape.
  const bool escape = event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Escape;
  if (!escape) rec->popup_gate.input();
  return FALSE;
}

void LinuxDesktop::on_ready_to_show(WebKitWebView* view, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("nouvelle fenêtre", [&] {
    // The size window.open asked for, if any; the window's minimum still holds.
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    if (asked.width > 0 && asked.height > 0)
      gtk_window_set_default_size(GTK_WINDOW(rec->window), asked.width, asked.height);
    gtk_window_present(GTK_WINDOW(rec->window));
  });
}

void LinuxDesktop::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("titre", [&] {
    const char* title = webkit_web_view_get_title(view);
    rec->options.title =
        title && *title ? title + rec->options.popup_title_suffix.value_or("") : rec->desktop->options_.display_name;
    gtk_window_set_title(GTK_WINDOW(rec->window), rec->options.title.c_str());
  });
}

}  // namespace velmora::platform::gtk_desktop
