#include "platform/linux/desktop_gtk_internal.h"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace velmora::platform {

std::unique_ptr<Tray> make_sni_tray(TrayOptions options, Status& status);

namespace gtk_desktop {

namespace {

// The first DRM render node ("/dev/dri/renderD128" and up), else the name the
// first would have.
std::string first_render_node() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path().string());
  // By length, then by name: the order of their numbers.
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return nodes.empty() ? "/dev/dri/renderD128" : nodes.front();
}

constexpr const char* render_device_switch = "WEBKIT_WEB_RENDER_DEVICE_FILE";

}  // namespace

std::string take_error(GError* error) {
  std::string text = error ? error->message : "erreur inconnue";
  if (error) g_error_free(error);
  return text;
}

LinuxDesktop::LinuxDesktop(GtkDesktopOptions options) : options_(std::move(options)) {
  g_set_prgname(options_.app_id.c_str());
  g_set_application_name(options_.display_name.c_str());
  notify_init(options_.display_name.c_str());

  context_ = new_context(nullptr, nullptr);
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
WebKitWebContext* LinuxDesktop::new_context(const char* data_dir, const char* cache_dir) {
  auto* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 128);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30.0);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebContext* context = nullptr;
  if (data_dir) {
    auto* data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                              "website-data-manager", data, nullptr));
    g_object_unref(data);
    // Cookies outlive the process, so a user stays signed in to a site.
    auto cookies = (std::filesystem::path(data_dir) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  }
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitWebContext* LinuxDesktop::context_for(const WindowOptions& options) {
  if (!options.app_web_data || options.local_page || options_.app_data_dir.empty()) return context_;
  if (!app_context_) {
    std::error_code ignored;
    std::filesystem::create_directories(options_.app_data_dir, ignored);
    std::filesystem::permissions(options_.app_data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    const std::string cache = options_.app_cache_dir.empty() ? options_.app_data_dir : options_.app_cache_dir;
    app_context_ = new_context(options_.app_data_dir.c_str(), cache.c_str());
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
    ::unsetenv(render_device_switch);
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
  using gtk_desktop::first_render_node, gtk_desktop::LinuxDesktop, gtk_desktop::render_device_switch;
  // WebKit decides once, as the first context is made, whether its DMA-BUF
  // renderer can run, and finding out sets EGL up on the main thread before
  // any web process is started. That renderer serves GPU compositing only,
  // which no view here uses: without the check the web and network
  // processes start first (and with the render node given, load(), this
  // process never sets EGL up). Set before the toolkit starts its threads,
  // and cleared once the check is past so that the programs the launcher
  // opens do not inherit it.
  constexpr const char* dmabuf_switch = "WEBKIT_DISABLE_DMABUF_RENDERER";
  const bool switched = !std::getenv(dmabuf_switch) && ::setenv(dmabuf_switch, "1", 0) == 0;
  // GDK probes GL (GLX, or EGL under Wayland) as the display opens, which
  // loads Mesa's driver and LLVM with it; nothing here draws with GL.
  constexpr const char* gl_switch = "GDK_GL";
  const bool gl_switched = !std::getenv(gl_switch) && ::setenv(gl_switch, "disable", 0) == 0;
  // WebKit picks the DRM device it hands to its web processes once, as the
  // first one starts. Unless WEBKIT_WEB_RENDER_DEVICE_FILE names it, it asks
  // an EGL display of this process, and setting that up loads Mesa's driver
  // and LLVM (some 20 MiB that stay) for one query. The first render node is
  // what WebKit takes when EGL cannot say; without one, a node's name that
  // the web process finds missing, as it finds none through EGL on such a
  // machine (software rendering). Kept until the first load (load()).
  const bool device_switched =
      !std::getenv(render_device_switch) && ::setenv(render_device_switch, first_render_node().c_str(), 0) == 0;
  std::shared_ptr<LinuxDesktop> desktop;
  if (gtk_init_check(nullptr, nullptr)) desktop = std::make_shared<LinuxDesktop>(std::move(options));
  if (switched) ::unsetenv(dmabuf_switch);
  if (gl_switched) ::unsetenv(gl_switch);
  if (!desktop) {
    if (device_switched) ::unsetenv(render_device_switch);
    return fail("affichage indisponible (gtk_init)");
  }
  desktop->render_device_switched_ = device_switched;
  return desktop;
}

}  // namespace velmora::platform
