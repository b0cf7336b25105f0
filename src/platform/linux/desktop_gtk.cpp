#include "platform/linux/desktop_gtk.h"

#include "platform/download_file.h"
#include "platform/linux/gtk_guard.h"
#include "util/log.h"
#include "util/url.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>

namespace velmora::platform {

std::unique_ptr<Tray> make_appindicator_tray(TrayOptions options, Status& status);

namespace {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "erreur inconnue";
  if (error) g_error_free(error);
  return text;
}

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return nullptr;
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                           int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// A bridge reply and the JavaScript context its value must be built in (the
// context the message arrived in). Both are held until the answer is sent,
// and released on the main thread whichever thread drops the last reference.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};
};

std::shared_ptr<PendingReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* held = new PendingReply;
  held->reply = webkit_script_message_reply_ref(reply);
  held->context = JSC_CONTEXT(g_object_ref(context));
  return std::shared_ptr<PendingReply>(held, [](PendingReply* p) {
    auto release = +[](gpointer data) -> gboolean {
      auto* pending = static_cast<PendingReply*>(data);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
      return G_SOURCE_REMOVE;
    };
    if (g_main_context_is_owner(g_main_context_default()))
      release(p);
    else
      g_idle_add(release, p);
  });
}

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

class LinuxDesktop;

struct WindowRec {
  LinuxDesktop* desktop = nullptr;
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shared with pending bridge replies: false once the window is gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // The address of the document the view shows, set when a load commits. The
  // view's own address already names the target of a pending navigation,
  // while the previous document still runs.
  std::string committed_url;
};

class LinuxDesktop final : public GtkDesktop {
 public:
  explicit LinuxDesktop(GtkDesktopOptions options);
  ~LinuxDesktop() override;

  // Set by create when it named WebKit's render node; cleared by load().
  bool render_device_switched_ = false;

  void post(std::function<void()> fn) override;
  Status create_window(const WindowOptions& options) override;
  [[nodiscard]] bool has_window(std::string_view label) const override { return windows_.contains(label); }
  [[nodiscard]] std::vector<std::string> window_labels() const override;
  [[nodiscard]] std::vector<std::string> local_page_windows() const override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  [[nodiscard]] bool window_focused(std::string_view label) const override;
  Status close_window(std::string_view label) override;
  Status set_window_icon(std::string_view label, const RgbaImage& icon) override;
  Status eval_script(std::string_view label, std::string_view script) override;
  void cookies_for(std::string_view label, std::string_view url,
                   std::function<void(Result<std::vector<Cookie>>)> done) override;
  void set_close_handler(std::function<bool(const std::string&)> handler) override {
    close_handler_ = std::move(handler);
  }
  void set_exit_handler(std::function<void()> handler) override { exit_handler_ = std::move(handler); }
  void set_bridge_handler(std::function<void(BridgeMessage)> handler) override { bridge_handler_ = std::move(handler); }
  void set_link_handler(std::function<void(const std::string&)> handler) override {
    link_handler_ = std::move(handler);
  }
  Result<std::unique_ptr<Tray>> create_tray(TrayOptions options) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status open_uri(std::string_view uri) override;
  Status open_path(std::string_view path) override;
  void pick_folder(const FolderDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void request_exit(int code) override;
  Status restart() override;

  int run() override;
  [[nodiscard]] bool restart_requested() const override { return restart_; }

 private:
  WindowRec* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebView* new_view(WindowRec& rec, WebKitWebView* opener);
  WebKitWebView* own_view(WindowRec& rec);
  WindowRec* add_window(const WindowOptions& options, GdkPixbuf* icon, WebKitWebView* opener);
  void load(WebKitWebView* view, const char* url);
  WindowRec* open_popup(const WindowRec& opener, const std::string& url);
  WindowRec* create_automation_window();
  WindowRec* find_by_view(WebKitWebView* view) const;
  void allow_certificate_for(const WindowRec& rec);
  void allow_certificate(WebKitWebContext* context, const std::string& pem_file, const std::string& host,
                         const WindowRec& rec);
  WebKitWebContext* context_for(const WindowOptions& options);
  static WebKitWebContext* new_context(const char* data_dir, const char* cache_dir);
  void window_destroyed(WindowRec* rec);
  void exit_now();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer rec);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer rec);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer rec);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer rec);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer rec);
  static void on_view_close(WebKitWebView*, gpointer rec);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer rec);
  static void on_ready_to_show(WebKitWebView*, gpointer rec);
  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer rec);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer rec);
  static void on_destroy(GtkWidget*, gpointer rec);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);

  GtkDesktopOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* app_context_ = nullptr;  // made with the first application window
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows_;
  std::function<bool(const std::string&)> close_handler_;
  std::function<void()> exit_handler_;
  std::function<void(BridgeMessage)> bridge_handler_;
  std::function<void(const std::string&)> link_handler_;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool restart_ = false;
  bool automation_gave_main_ = false;
  int automation_windows_ = 0;
  int popups_ = 0;
};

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

// A view with settings and a user content manager of its own, made from the
// window's options.
WebKitWebView* LinuxDesktop::own_view(WindowRec& rec) {
  auto* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (rec.options.local_page || rec.options.media_capture) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  auto* content = webkit_user_content_manager_new();
  if (!rec.options.init_script.empty()) {
    auto* script = webkit_user_script_new(rec.options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (rec.options.local_page) {
    // The bridge exists only on the view of the built-in page.
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(&on_bridge_message), &rec);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmora", nullptr);
  }
  // Automation is allowed on the built-in page's context only.
  auto* context = context_for(rec.options);
  const gboolean automated = options_.automation && context == context_;
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                   "user-content-manager", content, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

// A pop-up's view is related to its opener's: it shares the opener's web
// process, context, settings and user content manager, so the initialisation
// script and the capture settings; its signals are those of any view.
WebKitWebView* LinuxDesktop::new_view(WindowRec& rec, WebKitWebView* opener) {
  auto* view = opener ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener)) : own_view(rec);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), &rec);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), &rec);
  g_signal_connect(view, "show-notification", G_CALLBACK(&on_show_notification), &rec);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), &rec);
  g_signal_connect(view, "close", G_CALLBACK(&on_view_close), &rec);
  if (rec.options.popup_title_suffix) g_signal_connect(view, "create", G_CALLBACK(&on_create), &rec);
  if (!rec.options.zoom_enabled) {
    // Control with the wheel or with +, - and 0 would zoom the page.
    g_signal_connect(view, "scroll-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer) noexcept -> gboolean {
                       return (e->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "key-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer) noexcept -> gboolean {
                       if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
                       switch (e->keyval) {
                         case GDK_KEY_plus:
                         case GDK_KEY_minus:
                         case GDK_KEY_equal:
                         case GDK_KEY_0:
                         case GDK_KEY_KP_Add:
                         case GDK_KEY_KP_Subtract:
                         case GDK_KEY_KP_0: return TRUE;
                         default: return FALSE;
                       }
                     }),
                     nullptr);
  }
  return view;
}

Status LinuxDesktop::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) return fail("a window with the label `" + options.label + "` already exists");
  GdkPixbuf* icon = options.icon ? pixbuf_from(*options.icon) : nullptr;
  if (options.icon && !icon) return fail("image d'icône invalide");
  auto* rec = add_window(options, icon, nullptr);
  if (!options.url.empty()) load(rec->view, options.url.c_str());
  if (options.visible) gtk_window_present(GTK_WINDOW(rec->window));
  return {};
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

// The window and its view, registered under the options' label; the view is
// related to `opener` when one is given. Nothing is loaded or shown yet.
WindowRec* LinuxDesktop::add_window(const WindowOptions& options, GdkPixbuf* icon, WebKitWebView* opener) {
  auto rec = std::make_unique<WindowRec>();
  rec->desktop = this;
  rec->label = options.label;
  rec->options = options;
  auto* raw = rec.get();

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, options.label.c_str());
  if (icon) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  if (!options.wm_class.empty()) {
    // Before the window is realised: X11 reads WM_CLASS once, at mapping.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(window, options.wm_class.c_str(), options.wm_class.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
#ifdef GDK_WINDOWING_WAYLAND
    // Under Wayland the toplevel exists once mapped.
    g_signal_connect(raw->window, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer rec_ptr) {
                       auto* r = static_cast<WindowRec*>(rec_ptr);
                       GdkWindow* gdk = gtk_widget_get_window(widget);
                       if (gdk && GDK_IS_WAYLAND_WINDOW(gdk))
                         gdk_wayland_window_set_application_id(gdk, r->options.wm_class.c_str());
                     }),
                     raw);
#endif
  }
  raw->view = new_view(*raw, opener);
  gtk_container_add(GTK_CONTAINER(raw->window), GTK_WIDGET(raw->view));
  gtk_widget_show(GTK_WIDGET(raw->view));
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(&on_delete_event), raw);
  g_signal_connect(raw->window, "destroy", G_CALLBACK(&on_destroy), raw);
  windows_.emplace(options.label, std::move(rec));

  allow_certificate_for(*raw);
  return raw;
}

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

std::vector<std::string> LinuxDesktop::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, rec] : windows_) labels.push_back(label);
  return labels;
}

std::vector<std::string> LinuxDesktop::local_page_windows() const {
  std::vector<std::string> labels;
  for (const auto& [label, rec] : windows_)
    if (rec->options.local_page) labels.push_back(label);
  return labels;
}

Status LinuxDesktop::show_window(std::string_view label) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  gtk_widget_show(rec->window);
  return {};
}

Status LinuxDesktop::hide_window(std::string_view label) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  gtk_widget_hide(rec->window);
  return {};
}

Status LinuxDesktop::unminimize_window(std::string_view label) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  gtk_window_deiconify(GTK_WINDOW(rec->window));
  return {};
}

Status LinuxDesktop::focus_window(std::string_view label) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  gtk_window_present(GTK_WINDOW(rec->window));
  gtk_widget_grab_focus(GTK_WIDGET(rec->view));
  return {};
}

bool LinuxDesktop::window_focused(std::string_view label) const {
  auto* rec = find(label);
  return rec && gtk_window_is_active(GTK_WINDOW(rec->window));
}

Status LinuxDesktop::close_window(std::string_view label) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  gtk_widget_destroy(rec->window);
  return {};
}

Status LinuxDesktop::set_window_icon(std::string_view label, const RgbaImage& icon) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  auto* pixbuf = pixbuf_from(icon);
  if (!pixbuf) return fail("image d'icône invalide");
  gtk_window_set_icon(GTK_WINDOW(rec->window), pixbuf);
  g_object_unref(pixbuf);
  return {};
}

Status LinuxDesktop::eval_script(std::string_view label, std::string_view script) {
  auto* rec = find(label);
  if (!rec) return fail("window not found");
  webkit_web_view_evaluate_javascript(rec->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

void LinuxDesktop::cookies_for(std::string_view label, std::string_view url,
                               std::function<void(Result<std::vector<Cookie>>)> done) {
  if (!find(label)) {
    done(fail("window not found"));
    return;
  }
  auto* manager = webkit_web_context_get_cookie_manager(webkit_web_view_get_context(find(label)->view));
  auto* boxed = new std::function<void(Result<std::vector<Cookie>>)>(std::move(done));
  webkit_cookie_manager_get_cookies(
      manager, std::string(url).c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::vector<Cookie>>)>> cb(
            static_cast<std::function<void(Result<std::vector<Cookie>>)>*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        guarded("cookies", [&] {
          if (error) {
            (*cb)(fail(take_error(error)));
            return;
          }
          std::vector<Cookie> cookies;
          for (GList* l = list; l; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            cookies.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c)});
          }
          (*cb)(std::move(cookies));
        });
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      },
      boxed);
}

Result<std::unique_ptr<Tray>> LinuxDesktop::create_tray(TrayOptions options) {
  Status status;
  auto tray = make_appindicator_tray(std::move(options), status);
  if (!status) return fail(status.error());
  return tray;
}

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

Status LinuxDesktop::open_uri(std::string_view uri) {
  // GIO takes the text as a C string: a NUL inside would hand over less than was written.
  if (uri.find('\0') != std::string_view::npos) return fail("adresse refusée (caractère nul)");
  // The handler of the scheme gets the text unchanged (GIO only reads the
  // scheme from it); a second parse here would rewrite it, or refuse it and
  // take it for a path.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

Status LinuxDesktop::open_path(std::string_view path) {
  std::string target(path);
  if (!g_file_test(target.c_str(), G_FILE_TEST_EXISTS))
    return fail(target + " : No such file or directory (os error 2)");
  GFile* file = g_file_new_for_path(target.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return fail(take_error(error));
  return {};
}

void LinuxDesktop::pick_folder(const FolderDialogOptions& options,
                               std::function<void(std::optional<std::string>)> done) {
  GtkWindow* parent = nullptr;
  if (auto* main = find("main")) parent = GTK_WINDOW(main->window);
  auto* chooser = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent,
                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!options.default_path.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_object_set_data_full(G_OBJECT(chooser), "velmora-done", boxed,
                         [](gpointer p) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); });
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                     guarded("choix de dossier", [&] {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(
                           g_object_get_data(G_OBJECT(dialog), "velmora-done"));
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = path;
                           g_free(path);
                         }
                       }
                       if (cb) (*cb)(std::move(chosen));
                     });
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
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

void LinuxDesktop::window_destroyed(WindowRec* rec) {
  rec->alive->store(false);
  auto it = windows_.find(rec->label);
  if (it == windows_.end()) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  if (windows_.empty() && !exiting_) {
    exit_code_ = 0;
    exit_now();
  }
}

// Signal handlers. Each runs on the main thread and its body goes through
// guarded(), so that no exception reaches the toolkit.

void LinuxDesktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto fail_request = [request](GQuark domain, int code, const char* why) {
    GError* error = g_error_new_literal(domain, code, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  bool finished = false;
  guarded("page intégrée", [&] {
    auto* self = static_cast<LinuxDesktop*>(self_ptr);
    // Only the view made for the built-in page is served, and only at the program's origin.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowRec* owner = nullptr;
    for (auto& [label, rec] : self->windows_)
      if (rec->view == view) owner = rec.get();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!owner || !owner->options.local_page || !uri || !is_local_address(uri)) {
      finished = true;
      fail_request(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refusé");
      return;
    }
    std::optional<LocalResponse> answer;
    if (self->options_.serve_local) answer = self->options_.serve_local(webkit_uri_scheme_request_get_path(request));
    if (!answer) return;
    auto* holder = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    gsize length = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, gint64(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    finished = true;
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  });
  if (!finished) fail_request(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
}

gboolean LinuxDesktop::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  auto* self = rec->desktop;
  // The reply's value must be made in the context the message arrived in:
  // WebKit releases a value of another context with the wrong allocator.
  auto pending = hold_reply(reply, jsc_value_get_context(value));
  // Failures of this layer reject the page's call with a plain text.
  auto refuse = [pending](const char* text) {
    if (!pending->answered.exchange(true)) webkit_script_message_reply_return_error_message(pending->reply, text);
  };
  bool handed_over = false;
  guarded("pont", [&] {
    BridgeMessage message;
    message.window_label = rec->label;
    message.local_page = rec->options.local_page;
    message.page_url = rec->committed_url;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message.body = text;
      g_free(text);
    }
    // The reply may come from any thread and after the window is gone: it is
    // carried to the main thread and dropped when the view has closed.
    message.reply = [self, pending, alive = rec->alive](std::string text) {
      if (pending->answered.exchange(true)) return;
      self->post([pending, alive, text = std::move(text)] {
        if (!alive->load()) return;
        JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      });
    };
    if (!self->bridge_handler_) return refuse("bridge unavailable");
    self->bridge_handler_(std::move(message));
    handed_over = true;
  });
  if (!handed_over) refuse("bridge failure");
  return TRUE;
}

gboolean LinuxDesktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  if (!rec->options.local_page) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // The main view never leaves the program's origin and opens no window. A
  // link the user follows out of it goes to the link handler instead.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool local = uri && is_local_address(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && local) return FALSE;
  webkit_policy_decision_ignore(decision);
  auto& handler = rec->desktop->link_handler_;
  if (uri && !local && handler && webkit_navigation_action_is_user_gesture(action))
    guarded("lien sortant", [&] { handler(uri); });
  return TRUE;
}

namespace {

// What a capture request asks for, in the words of the question to the user.
std::string capture_words(WebKitUserMediaPermissionRequest* request) {
  const bool audio = webkit_user_media_permission_is_for_audio_device(request);
  const bool video = webkit_user_media_permission_is_for_video_device(request);
  if (audio && video) return "votre micro et votre caméra";
  return video ? "votre caméra" : "votre micro";
}

// Asks the user, without blocking the main loop; the request is decided when
// the dialog answers, and denied if the dialog goes away unanswered (a request
// finalized without a decision is denied).
void ask_capture(GtkWidget* parent, const std::string& page_url, WebKitUserMediaPermissionRequest* request) {
  std::string host = "cette page";
  if (auto url = Url::parse(page_url); url && url->host() && !url->host()->empty()) host = std::string(*url->host());
  const std::string question = "« " + host + " » demande à utiliser " + capture_words(request) + ".";
  auto* dialog =
      gtk_message_dialog_new(GTK_WINDOW(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmora");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Refuser", GTK_RESPONSE_REJECT, "Autoriser", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  g_object_set_data_full(G_OBJECT(dialog), "velmora-request", g_object_ref(request), g_object_unref);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     guarded("permission de capture", [&] {
                       auto* held = WEBKIT_PERMISSION_REQUEST(g_object_get_data(G_OBJECT(d), "velmora-request"));
                       if (response == GTK_RESPONSE_ACCEPT)
                         webkit_permission_request_allow(held);
                       else
                         webkit_permission_request_deny(held);
                     });
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace

gboolean LinuxDesktop::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  const bool may_capture = rec->options.local_page || rec->options.media_capture;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names: the microphone list of the built-in page, the filter's device lookup in applications.
    if (may_capture)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool device = webkit_user_media_permission_is_for_audio_device(media) ||
                        webkit_user_media_permission_is_for_video_device(media);
    if (!may_capture || !device) {
      webkit_permission_request_deny(request);  // screen capture included
    } else if (rec->options.local_page) {
      webkit_permission_request_allow(request);  // the program's own microphone test
    } else {
      guarded("permission de capture", [&] { ask_capture(rec->window, rec->committed_url, media); });
    }
    return TRUE;
  }
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto& allow = rec->desktop->options_.allow_notifications;
  bool allowed = guarded("permission de notification", false,
                         [&] { return allow && allow(rec->label, rec->options.local_page, rec->committed_url); });
  if (allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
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

void LinuxDesktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("chargement", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) rec->committed_url = uri ? uri : "";
    if (event == WEBKIT_LOAD_FINISHED && rec->options.on_page_load)
      rec->options.on_page_load(rec->label, uri ? uri : "");
  });
}

void LinuxDesktop::on_view_close(WebKitWebView*, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  gtk_widget_destroy(rec->window);
}

namespace {

// A refused address as the log shows it: a data: URL may be megabytes long.
std::string abridged(std::string_view url) {
  constexpr std::size_t shown = 200;
  if (url.size() <= shown) return std::string(url);
  return std::string(url.substr(0, shown)) + "…";
}

}  // namespace

GtkWidget* LinuxDesktop::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  return guarded("nouvelle fenêtre", static_cast<GtkWidget*>(nullptr), [&]() -> GtkWidget* {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri ? uri : "";
    // Nothing of a remote page's choosing reaches the user's other programs:
    // a mailto: or file: window is refused, never handed to the system.
    if (!may_open_in_new_window(url)) {
      log::main()->warn("nouvelle fenêtre refusée depuis {} : {}", rec->label, abridged(url));
      return nullptr;
    }
    return GTK_WIDGET(rec->desktop->open_popup(*rec, url)->view);
  });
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

gboolean LinuxDesktop::on_delete_event(GtkWidget*, GdkEvent*, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  auto& handler = rec->desktop->close_handler_;
  if (!handler) return FALSE;
  return guarded("fermeture", false, [&] { return handler(rec->label); }) ? TRUE : FALSE;
}

void LinuxDesktop::on_destroy(GtkWidget*, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  guarded("fenêtre détruite", [rec] { rec->desktop->window_destroyed(rec); });
}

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

WindowRec* LinuxDesktop::find_by_view(WebKitWebView* view) const {
  for (const auto& [label, rec] : windows_)
    if (rec->view == view) return rec.get();
  return nullptr;
}

namespace {

// The host of an address in lower case, as WebKit keys its allowances; empty when none.
std::string host_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string host;
  if (const char* raw = g_uri_get_host(uri)) {
    char* lower = g_ascii_strdown(raw, -1);
    host = lower;
    g_free(lower);
  }
  g_uri_unref(uri);
  return host;
}

}  // namespace

// A context is shared by its views, so an allowance holds for that host in
// each of them; only the dev hub presents that exact certificate there. The
// application windows' context is apart from the login window's.
void LinuxDesktop::allow_certificate_for(const WindowRec& rec) {
  const auto& allowed = options_.allowed_certificate;
  const bool test_site = rec.options.app_web_data && !options_.app_test_certificate.empty();
  if (rec.options.url.empty() || (!allowed && !test_site)) return;
  const std::string host = host_of(rec.options.url);
  if (host.empty()) return;
  auto* context = webkit_web_view_get_context(rec.view);
  if (test_site) allow_certificate(context, options_.app_test_certificate, host, rec);
  if (!allowed) return;
  const bool hub_application = rec.options.app_web_data && allowed->hub_url && host_of(allowed->hub_url()) == host;
  if (allowed->window_label == rec.label || hub_application) allow_certificate(context, allowed->pem_file, host, rec);
}

void LinuxDesktop::allow_certificate(WebKitWebContext* context, const std::string& pem_file, const std::string& host,
                                     const WindowRec& rec) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem_file.c_str(), &error);
  if (!certificate) {
    log::main()->warn("certificat de développement {} : {}", pem_file, take_error(error));
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
  log::main()->info("certificat de développement accepté pour {} dans la fenêtre {}", host, rec.label);
}

// Downloads. The page names nothing on disk: the name is made safe and
// reserved in the user's download folder before a byte is written.

std::filesystem::path download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && dir[0] == '/') return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

constexpr const char* reserved_key = "velmora-reserved";

void LinuxDesktop::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<LinuxDesktop*>(self_ptr);
  const bool accepted = guarded("téléchargement", false, [&] {
    auto* rec = self->find_by_view(webkit_download_get_web_view(download));
    const auto& refused = self->options_.windows_without_downloads;
    if (!rec || rec->options.local_page || std::ranges::find(refused, rec->label) != refused.end()) {
      const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      log::main()->warn("téléchargement refusé dans la fenêtre {} : {}", rec ? rec->label : "?", uri ? uri : "");
      return false;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), self);
    g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), self);
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), self);
    return true;
  });
  if (!accepted) webkit_download_cancel(download);
}

gboolean LinuxDesktop::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const bool decided = guarded("téléchargement", false, [&] {
    auto name = safe_download_name(suggested ? suggested : "");
    auto path = reserve_download_file(download_folder(), name);
    if (!path) {
      log::main()->warn("téléchargement : {}", path.error());
      return false;
    }
    g_object_set_data_full(G_OBJECT(download), reserved_key, g_strdup(path->c_str()), g_free);
    // The file is the empty one just made for it: the download may replace it,
    // and nothing else.
    webkit_download_set_allow_overwrite(download, TRUE);
    // The 4.x API takes a file URI here (the 6.0 API a path).
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return true;
  });
  if (!decided) webkit_download_cancel(download);
  return TRUE;
}

void LinuxDesktop::on_download_finished(WebKitDownload* download, gpointer self_ptr) {
  auto* self = static_cast<LinuxDesktop*>(self_ptr);
  // "finished" follows "failed" too; that one has removed its file.
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_key));
  if (!path) return;
  guarded("téléchargement", [&] {
    auto name = std::filesystem::path(path).filename().string();
    log::main()->info("téléchargement terminé : {}", path);
    if (auto shown = self->notify("Téléchargement terminé", name + " est dans vos téléchargements."); !shown)
      log::main()->warn("notification : {}", shown.error());
  });
}

void LinuxDesktop::on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  guarded("téléchargement", [&] {
    const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), reserved_key));
    log::main()->warn("téléchargement interrompu : {}", error ? error->message : "?");
    if (!path) return;
    // The reserved file goes unless the download had already written into it.
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path);
    g_object_set_data(G_OBJECT(download), reserved_key, nullptr);
  });
}

}  // namespace

Result<std::shared_ptr<GtkDesktop>> GtkDesktop::create(GtkDesktopOptions options) {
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
