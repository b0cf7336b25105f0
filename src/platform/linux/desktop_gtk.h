// The Linux desktop: GTK3 windows with WebKitGTK 4.1 views, one shared web
// context, the program's own scheme "velmora://localhost/", the page bridge
// (a script message handler with reply on the main view only), libnotify,
// GIO's opener and the native folder chooser. Built and run on the main thread.
#pragma once

#include "platform/desktop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

struct GtkDesktopOptions {
  std::string app_id;        // names the program for GLib, notifications, web data
  std::string display_name;  // "Velmora"
  // The program's image: notifications send it where no icon of the name
  // `app_id` is installed (a program run from its build folder).
  std::optional<RgbaImage> icon;
  // Main thread: answers a request to the program's own origin (path with its
  // leading "/"); none gives "not found".
  std::function<std::optional<LocalResponse>(std::string_view path)> serve_local;
  // Main thread: whether the document shown by a window's view may show
  // system notifications; `local_page` for the view made for the built-in page.
  std::function<bool(const std::string& label, bool local_page, const std::string& page_url)> allow_notifications;
  // Development aid (VELMORA_DEV_HUB_CERT): the window `window_label` accepts
  // exactly the certificate in `pem_file` from the host of the address it is
  // created with, and so do application windows (WindowOptions::app_web_data)
  // created with an address on the host of `hub_url()` (main thread; empty:
  // none); every other check of the TLS stack stays as it is.
  struct AllowedCertificate {
    std::string window_label;
    std::string pem_file;
    std::function<std::string()> hub_url;
  };
  std::optional<AllowedCertificate> allowed_certificate;
  // Windows whose pages may not download anything (the login window). The
  // view of the built-in page never downloads; every other window saves into
  // the user's download folder and says so with a notification.
  std::vector<std::string> windows_without_downloads;
  // Where windows with WindowOptions::app_web_data keep cookies and site
  // storage (a web context of their own, persistent); empty: they share the
  // built-in page's.
  std::string app_data_dir;
  std::string app_cache_dir;
  // Test aid (VELMORA_TEST_APP_CERT): application windows accept exactly the
  // certificate in this PEM file from the host of the address they open.
  std::string app_test_certificate;
  // Test aid (VELMORA_TEST_MOCK_CAPTURE): views that may capture get WebKit's
  // mock microphone and camera instead of the system's devices.
  bool mock_capture_devices = false;
  // Lets WebKitWebDriver drive the views.
  bool automation = false;
  // Window to hand to the first automation browsing context.
  std::string automation_main_label = "main";
};

class GtkDesktop : public Desktop {
 public:
  // Initialises GTK (false: no display).
  static Result<std::shared_ptr<GtkDesktop>> create(GtkDesktopOptions options);
  // Runs the event loop until request_exit; returns the exit code.
  virtual int run() = 0;
  [[nodiscard]] virtual bool restart_requested() const = 0;
};

}  // namespace velmora::platform
