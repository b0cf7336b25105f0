#include "platform/linux/desktop_gtk_internal.h"
#include "platform/linux/webkit_setup.h"

#include <glib-unix.h>

#include <filesystem>

namespace velmora::platform {

std::unique_ptr<Tray> make_sni_tray(TrayOptions options, Status& status);

namespace gtk_desktop {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "erreur inconnue";
  if (error) g_error_free(error);
  return text;
}

LinuxDesktop::LinuxDesktop(GtkDesktopOptions options) : options_(std::move(options)) {
  g_set_prgname(options_.app_id.c_str());
  g_set_application_name(options_.display_name.c_str());
  notify_init(options_.display_name.c_str());

  context_ = webkit_setup::new_context(nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context_, std::string(local_scheme).c_str(), &on_scheme_request, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(local_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(local_scheme).c_str());

  g_signal_connect(context_, "download-started", G_CALLBACK(&on_download_started), this);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&on_automation_started), this);
  }
}

// Settings chosen for a small idle footprint: no GPU compositing, the
// smallest cache model, and web processes that shed memory early. Without
// folders the context keeps its data where WebKit puts it by default.
WebKitWebContext* LinuxDesktop::context_for(const WindowOptions& options) {
  if (!options.app_web_data || options.local_page || options_.app_data_dir.empty()) return context_;
  if (!app_context_) {
    std::error_code ignored;
    std::filesystem::create_directories(options_.app_data_dir, ignored);
    std::filesystem::permissions(options_.app_data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    const std::string cache = options_.app_cache_dir.empty() ? options_.app_data_dir : options_.app_cache_dir;
    app_context_ = webkit_setup::new_context(options_.app_data_dir.c_str(), cache.c_str());
    g_signal_connect(app_context_, "download-started", G_CALLBACK(&on_download_started), this);
  }
  return app_context_;
}

LinuxDesktop::~LinuxDesktop() {
  for (auto& [label, rec] : windows_) {
    rec->alive->store(false);
    if (rec->window) {
      g_signal_handlers_disconnect_by_data(rec->window, rec.get());
      gtk_widget_destroy(rec->window);
    }
  }
  windows_.clear();
  if (app_context_) g_object_unref(app_context_);
  if (context_) g_object_unref(context_);
  while (!notifications_.empty()) release_notification(notifications_.front());
  notify_uninit();
}

void LinuxDesktop::post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("fil principal", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Clears WEBKIT_WEB_RENDER_DEVICE_FILE (set in create) once the first load
// has started the first web process: WebKit has read it then.
void LinuxDesktop::load(WebKitWebView* view, const char* url) {
  webkit_web_view_load_uri(view, url);
  if (render_device_switched_) {
    render_device_switched_ = false;
    webkit_setup::clear_render_device_switch();
  }
}

Result<std::unique_ptr<Tray>> LinuxDesktop::create_tray(TrayOptions options) {
  Status status;
  auto tray = make_sni_tray(std::move(options), status);
  if (!status) return fail(status.error());
  return tray;
}

void LinuxDesktop::request_exit(int code) {
  post([this, code] {
    exit_code_ = code;
    exit_now();
  });
}

void LinuxDesktop::exit_now() {
  if (exiting_) return;
  exiting_ = true;
  if (exit_handler_) guarded("sortie", exit_handler_);
  gtk_main_quit();
}

Status LinuxDesktop::restart() {
  restart_ = true;
  request_exit(0);
  return {};
}

int LinuxDesktop::run() {
  auto on_signal = +[](gpointer self) -> gboolean {
    guarded("signal de fin", [self] { static_cast<LinuxDesktop*>(self)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  gtk_main();
  return exit_code_;
}

}  // namespace gtk_desktop

Result<std::shared_ptr<GtkDesktop>> GtkDesktop::create(GtkDesktopOptions options) {
  using gtk_desktop::LinuxDesktop;
  // Set before the toolkit starts its threads; the first two cleared once the
  // first context is made, the render device once the first load has
  // started the web process (load()).
  const auto switches = webkit_setup::set_start_switches();
  std::shared_ptr<LinuxDesktop> desktop;
  if (gtk_init_check(nullptr, nullptr)) desktop = std::make_shared<LinuxDesktop>(std::move(options));
  webkit_setup::clear_toolkit_switches(switches);
  if (!desktop) {
    if (switches.render_device) webkit_setup::clear_render_device_switch();
    return fail("affichage indisponible (gtk_init)");
  }
  desktop->render_device_switched_ = switches.render_device;
  return desktop;
}

}  // namespace velmora::platform
