// System notifications through libnotify, the program's own and those of the
// pages allowed to show them.
#include "platform/linux/desktop_gtk_internal.h"

#include "util/log.h"

#include <libnotify/notify.h>

namespace velmora::platform::gtk_desktop {

Status LinuxDesktop::notify(std::string_view title, std::string_view body) {
  // Servers may read the body as markup; the summary is always plain text.
  gchar* escaped = g_markup_escape_text(body.data(), gssize(body.size()));
  auto* n = notify_notification_new(std::string(title).c_str(), escaped, nullptr);
  g_free(escaped);
  notify_notification_set_app_name(n, options_.display_name.c_str());
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) return fail(take_error(error));
  return {};
}

gboolean LinuxDesktop::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("notification", [&] {
    const auto& allow = rec->desktop->options_.allow_notifications;
    if (!allow || !allow(rec->label, rec->options.local_page, rec->committed_url)) return;  // swallowed
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    if (auto shown = rec->desktop->notify(title ? title : "", body ? body : ""); !shown)
      log::main()->warn("notification : {}", shown.error());
  });
  return TRUE;
}

}  // namespace velmora::platform::gtk_desktop
