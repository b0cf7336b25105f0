// System notifications through libnotify, the program's own and those of the
// pages allowed to show them: each names the program's icon and, where the
// server offers actions, a default action whose click goes to what sent it:
// the notification handler for the program's own, the page for a page's.
#include "platform/linux/desktop_gtk_internal.h"

#include "util/log.h"

#include <algorithm>

namespace velmora::platform::gtk_desktop {

namespace {

// Notifications a server keeps on screen (or in its list) without closing
// them stay held up to this many; the oldest is let go first.
constexpr std::size_t held_notifications = 32;

// Asked at each notification: the server may have changed since the last.
bool server_offers_actions() {
  GList* caps = notify_get_server_caps();
  bool actions = false;
  for (GList* cap = caps; cap; cap = cap->next)
    actions = actions || g_strcmp0(static_cast<char*>(cap->data), "actions") == 0;
  g_list_free_full(caps, g_free);
  return actions;
}

// The notification spec's "image-data": width, height, row stride, alpha,
// bits per sample, channels, pixels. Set as a hint of our own, since
// libnotify names its image hint after the server's spec version, which it
// learns only at the first notification (the first one went as "icon_data").
GVariant* image_data(const RgbaImage& image) {
  const auto width = int(image.width), height = int(image.height);
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.pixels.data(), image.pixels.size(), 1);
  return g_variant_new("(iiibii@ay)", width, height, width * 4, TRUE, 8, 4, pixels);
}

}  // namespace

Status LinuxDesktop::notify(std::string_view title, std::string_view body) {
  return show_notification(title, body, "Ouvrir Velmora", [this] {
    if (notification_handler_) notification_handler_();
  });
}

Status LinuxDesktop::show_notification(std::string_view title, std::string_view body, const char* action_label,
                                       std::function<void()> on_click) {
  // The installed program's icon by its name, which the server draws from the
  // icon theme at its own size; a program run from its build folder has none
  // installed and sends its image instead.
  const bool icon_installed = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), options_.app_id.c_str());
  // Servers may read the body as markup; the summary is always plain text.
  gchar* escaped = g_markup_escape_text(body.data(), gssize(body.size()));
  auto* n =
      notify_notification_new(std::string(title).c_str(), escaped, icon_installed ? options_.app_id.c_str() : nullptr);
  g_free(escaped);
  notify_notification_set_app_name(n, options_.display_name.c_str());
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(options_.app_id.c_str()));
  const auto& icon = options_.icon;
  if (!icon_installed && icon && icon->width > 0 && icon->pixels.size() == std::size_t(icon->width) * icon->height * 4)
    notify_notification_set_hint(n, "image-data", image_data(*icon));
  if (server_offers_actions())
    notify_notification_add_action(
        n, "default", action_label, &on_notification_action, new std::function<void()>(std::move(on_click)),
        +[](gpointer click) { delete static_cast<std::function<void()>*>(click); });
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_object_unref(n);
    return fail(take_error(error));
  }
  keep_notification(n);
  return {};
}

void LinuxDesktop::keep_notification(NotifyNotification* notification) {
  g_signal_connect(notification, "closed", G_CALLBACK(&on_notification_closed), this);
  notifications_.push_back(notification);
  if (notifications_.size() > held_notifications) release_notification(notifications_.front());
}

void LinuxDesktop::release_notification(NotifyNotification* notification) {
  auto it = std::ranges::find(notifications_, notification);
  if (it == notifications_.end()) return;
  notifications_.erase(it);
  g_signal_handlers_disconnect_by_data(notification, this);
  g_object_unref(notification);
}

void LinuxDesktop::on_notification_action(NotifyNotification*, char*, gpointer click) {
  guarded("clic sur une notification", [&] { (*static_cast<std::function<void()>*>(click))(); });
}

void LinuxDesktop::on_notification_closed(NotifyNotification* notification, gpointer self_ptr) {
  guarded("notification fermée", [&] { static_cast<LinuxDesktop*>(self_ptr)->release_notification(notification); });
}

gboolean LinuxDesktop::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("notification", [&] {
    const auto& allow = rec->desktop->options_.allow_notifications;
    if (!allow || !allow(rec->label, rec->options.local_page, rec->committed_url)) return;  // swallowed
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    // Its click is the page's (its "click" handler runs) and brings its
    // window forward, if both are still there.
    std::shared_ptr<WebKitNotification> held(WEBKIT_NOTIFICATION(g_object_ref(notification)), g_object_unref);
    auto click = [rec, alive = rec->alive, held] {
      if (!alive->load()) return;
      gtk_window_present(GTK_WINDOW(rec->window));
      webkit_notification_clicked(held.get());
    };
    if (auto shown = rec->desktop->show_notification(title ? title : "", body ? body : "", "Ouvrir", std::move(click));
        !shown)
      log::main()->warn("notification : {}", shown.error());
  });
  return TRUE;
}

}  // namespace velmora::platform::gtk_desktop
