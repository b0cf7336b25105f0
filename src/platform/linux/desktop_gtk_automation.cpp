// WebKitWebDriver sessions: the first browsing context is the main window,
// later ones are windows of their own.
#include "platform/linux/desktop_gtk_internal.h"

#include <fmt/format.h>

namespace velmora::platform::gtk_desktop {

void LinuxDesktop::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  guarded("automatisation", [&] {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, static_cast<LinuxDesktop*>(self)->options_.display_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_view), self);
  });
}

WebKitWebView* LinuxDesktop::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
  auto* self = static_cast<LinuxDesktop*>(self_ptr);
  return guarded("automatisation", static_cast<WebKitWebView*>(nullptr), [&]() -> WebKitWebView* {
    // The session's first browsing context is the main window; later ones
    // are application-like windows without the bridge.
    if (!self->automation_gave_main_) {
      if (auto* main = self->find(self->options_.automation_main_label)) {
        self->automation_gave_main_ = true;
        return main->view;
      }
    }
    auto* rec = self->create_automation_window();
    return rec ? rec->view : nullptr;
  });
}

WindowRec* LinuxDesktop::create_automation_window() {
  WindowOptions options;
  options.label = fmt::format("app-webdriver-{}", ++automation_windows_);
  options.title = options.label;
  options.width = 800;
  options.height = 600;
  options.visible = true;
  if (!create_window(options)) return nullptr;
  return find(options.label);
}

}  // namespace velmora::platform::gtk_desktop
