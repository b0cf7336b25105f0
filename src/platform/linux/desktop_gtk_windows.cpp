// Windows and their views: making them with the window's options, showing,
// focusing and closing them, and following their loads.
#include "platform/linux/desktop_gtk_internal.h"
#include "platform/linux/webkit_setup.h"

#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace velmora::platform::gtk_desktop {

namespace {

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return nullptr;
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                           int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// A view with settings and a user content manager of its own, made from the
// window's options.
WebKitWebView* LinuxDesktop::own_view(WindowRec& rec) {
  auto* settings = webkit_setup::new_view_settings(rec.options.local_page || rec.options.media_capture,
                                                   options_.mock_capture_devices);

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
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(&on_tls_failure), &rec);
  if (rec.options.popup_title_suffix) {
    g_signal_connect(view, "create", G_CALLBACK(&on_create), &rec);
    // Before WebKit's own handlers, so that the page's handling of this
    // input finds the gesture armed.
    g_signal_connect(view, "button-press-event", G_CALLBACK(&on_view_input), &rec);
    g_signal_connect(view, "key-press-event", G_CALLBACK(&on_view_input), &rec);
    g_signal_connect(view, "touch-event", G_CALLBACK(&on_view_input), &rec);
    g_signal_connect(view, "context-menu", G_CALLBACK(&on_app_context_menu), &rec);
  }
  if (rec.options.local_page) g_signal_connect(view, "context-menu", G_CALLBACK(&on_page_context_menu), &rec);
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

void LinuxDesktop::window_destroyed(WindowRec* rec) {
  rec->alive->store(false);
  report_refused_popups(*rec);
  auto it = windows_.find(rec->label);
  if (it == windows_.end()) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  if (windows_.empty() && !exiting_) {
    exit_code_ = 0;
    exit_now();
  }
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

WindowRec* LinuxDesktop::find_by_view(WebKitWebView* view) const {
  for (const auto& [label, rec] : windows_)
    if (rec->view == view) return rec.get();
  return nullptr;
}

}  // namespace velmora::platform::gtk_desktop
