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
      refused_popup(*rec, url);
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

// Refusals come by the thousand from one click: one log line says how many,
// once they stop coming (none for this long), at the view's next input, or
// when the window goes.
void LinuxDesktop::refused_popup(WindowRec& rec, const std::string& url) {
  constexpr guint quiet_ms = 2000;
  rec.popup_gate.refused(abridged(url));
  if (rec.refusals_report) g_source_remove(rec.refusals_report);
  rec.refusals_report = g_timeout_add(
      quiet_ms,
      +[](gpointer rec_ptr) -> gboolean {
        auto* r = static_cast<WindowRec*>(rec_ptr);
        r->refusals_report = 0;
        guarded("nouvelle fenêtre", [r] { report_refused_popups(*r); });
        return G_SOURCE_REMOVE;
      },
      &rec);
}

void LinuxDesktop::report_refused_popups(WindowRec& rec) {
  if (rec.refusals_report) g_source_remove(std::exchange(rec.refusals_report, 0));
  const auto refusals = rec.popup_gate.take_refusals();
  if (refusals.count == 0) return;
  if (refusals.count == 1)
    log::main()->warn("nouvelle fenêtre refusée depuis {} : {}", rec.label, refusals.first);
  else
    log::main()->warn("nouvelle fenêtre refusée depuis {} : {} (et {} autres)", rec.label, refusals.first,
                      refusals.count - 1);
}

gboolean LinuxDesktop::on_view_input(GtkWidget*, GdkEvent* event, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  // As browsers count activation: any button, any key but Escape, a touch.
  const bool activation = event->type == GDK_BUTTON_PRESS ||
                          (event->type == GDK_KEY_PRESS && event->key.keyval != GDK_KEY_Escape) ||
                          event->type == GDK_TOUCH_BEGIN;
  if (activation) {
    guarded("nouvelle fenêtre", [rec] { report_refused_popups(*rec); });
    rec->popup_gate.input();
  }
  return FALSE;
}

// WebKit's own menu stays in application windows. Its items that open a
// window ask for it without a user gesture in WebKit's eyes: choosing one
// tells the gate.
gboolean LinuxDesktop::on_app_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                           gpointer rec_ptr) {
  guarded("menu", [&] {
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
          if (GAction* action = webkit_context_menu_item_get_gaction(item); G_IS_SIMPLE_ACTION(action)) {
            // The menu's actions are WebKit's: the window may be gone when one fires.
            struct Chooser {
              WindowRec* rec;
              std::shared_ptr<std::atomic<bool>> alive;
            };
            auto* rec = static_cast<WindowRec*>(rec_ptr);
            g_signal_connect_data(
                action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer chooser) {
                  auto* c = static_cast<Chooser*>(chooser);
                  if (c->alive->load()) c->rec->popup_gate.menu_choice();
                }),
                new Chooser{rec, rec->alive},
                +[](gpointer chooser, GClosure*) { delete static_cast<Chooser*>(chooser); }, GConnectFlags(0));
          }
          break;
        default: break;
      }
    }
  });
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
