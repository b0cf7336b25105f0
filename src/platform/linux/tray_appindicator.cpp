// The tray through libayatana-appindicator (StatusNotifierItem). Indicators
// have no left-click action of their own: the activation target is the
// middle click, and the menu opens on the other buttons.
//
// The icon is seen only while a StatusNotifier host shows it, and panels
// come and go (one started after the program at log-on, one restarted). The
// indicator lives as long as the tray; the library registers it with
// "org.kde.StatusNotifierWatcher" each time that name gets an owner and
// reports it through "connection-changed". The watcher takes items even when
// no host shows them, so its IsStatusNotifierHostRegistered and host signals
// are followed here too: the icon counts as shown only with both.
#include "platform/desktop.h"
#include "platform/linux/gtk_guard.h"
#include "util/log.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace velmora::platform {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// An indicator without the library's GtkStatusIcon fallback: without a
// watcher there is no icon rather than an XEmbed one nobody may see, so
// that "shown" means exactly "registered with a watcher that has a host".
struct VelmoraIndicator {
  AppIndicator parent;
};
struct VelmoraIndicatorClass {
  AppIndicatorClass parent;
};
// NOLINTBEGIN: GObject's type boilerplate.
G_DEFINE_TYPE(VelmoraIndicator, velmora_indicator, APP_INDICATOR_TYPE)
GtkStatusIcon* no_fallback(AppIndicator*) { return nullptr; }
void no_unfallback(AppIndicator*, GtkStatusIcon*) {}
void velmora_indicator_class_init(VelmoraIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = no_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = no_unfallback;
}
void velmora_indicator_init(VelmoraIndicator*) {}
// NOLINTEND

// Indicators take an icon by name from a folder: the image is written once
// as PNG into the user's runtime folder.
std::optional<std::filesystem::path> write_icon(const std::string& id, const RgbaImage& image) {
  if (image.width == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4) return std::nullopt;
  const char* run = g_get_user_runtime_dir();
  std::filesystem::path dir =
      std::filesystem::path(run) / (std::string(g_get_prgname() ? g_get_prgname() : "velmora") + "-tray");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                           int(image.width) * 4);
  g_bytes_unref(bytes);
  auto file = dir / (id + ".png");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  return dir;
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(TrayOptions options) : options_(std::move(options)) {}
  ~AppIndicatorTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    forget_watcher();
    if (indicator_) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_) g_object_unref(menu_);
  }

  Status build() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* first_item = nullptr;
    for (const auto& item : options_.menu) {
      GtkWidget* widget = nullptr;
      if (item.id.empty()) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = item.check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                            : gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "velmora-id", g_strdup(item.id.c_str()), g_free);
        gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(&on_activate), this);
        items_[item.id] = {widget, handler};
        if (!first_item) first_item = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);

    auto dir = write_icon(options_.id, options_.icon);
    indicator_ = APP_INDICATOR(g_object_new(velmora_indicator_get_type(), "id", options_.id.c_str(), "category",
                                            "ApplicationStatus", "icon-name",
                                            dir ? options_.id.c_str() : "application-x-executable", nullptr));
    if (!indicator_) return fail("icône de la barre impossible");
    if (dir) app_indicator_set_icon_theme_path(indicator_, dir->c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&on_connection_changed), this);
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The activation (middle click) must target an item of the menu: the
    // first one, which opens the main window as a left click does elsewhere.
    if (first_item) app_indicator_set_secondary_activate_target(indicator_, first_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                              &on_watcher_vanished, this, nullptr);
    return {};
  }

  void set_checked(std::string_view item_id, bool checked) override {
    auto it = items_.find(std::string(item_id));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return;
    g_signal_handler_block(it->second.widget, it->second.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
    g_signal_handler_unblock(it->second.widget, it->second.handler);
  }

  [[nodiscard]] bool shown() const override { return shown_; }

 private:
  struct Item {
    GtkWidget* widget;
    gulong handler;
  };

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
    if (!id || !tray->options_.on_menu) return;
    guarded("menu de la barre", [&] { tray->options_.on_menu(id); });
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    guarded("zone de notification", [&] {
      tray->registered_ = connected;
      tray->update();
    });
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    guarded("zone de notification", [&] {
      tray->forget_watcher();
      tray->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
      tray->owner_ = owner;
      tray->pending_ = g_cancellable_new();
      tray->host_signals_ =
          g_dbus_connection_signal_subscribe(bus, owner, watcher_name, nullptr, watcher_path, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &on_watcher_signal, tray, nullptr);
      tray->ask_for_host();
    });
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    guarded("zone de notification", [&] {
      tray->forget_watcher();
      tray->update();
      log::main()->warn("aucune zone de notification : l'icône de la barre n'est pas affichée");
    });
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant*, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    guarded("zone de notification", [&] {
      const std::string_view signal = member;
      if (signal == "StatusNotifierHostRegistered") {
        tray->host_ = true;
        tray->update();
      } else if (signal == "StatusNotifierHostUnregistered") {
        // Another host may still be there: the watcher says.
        tray->ask_for_host();
      }
    });
  }

  void ask_for_host() {
    g_dbus_connection_call(bus_, owner_.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, pending_, &on_host_answer, this);
  }

  // A reply cancelled with its watcher (or the tray) never touches `self`.
  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    auto* tray = static_cast<AppIndicatorTray*>(self);
    guarded("zone de notification", [&] {
      bool host = false;
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
      } else {
        // A watcher that cannot say counts as one without a host: the
        // window then closes instead of hiding behind an icon nobody sees.
        log::main()->warn("zone de notification : {}", error ? error->message : "réponse vide");
      }
      tray->host_ = host;
      tray->update();
      if (!host) log::main()->warn("zone de notification sans hôte : l'icône de la barre n'est pas affichée");
    });
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  void forget_watcher() {
    if (pending_) {
      g_cancellable_cancel(pending_);
      g_object_unref(pending_);
      pending_ = nullptr;
    }
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    host_signals_ = 0;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    owner_.clear();
    host_ = false;
  }

  void update() {
    const bool now = registered_ && host_;
    if (now == shown_) return;
    shown_ = now;
    if (now) log::main()->info("icône de la barre affichée");
  }

  TrayOptions options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item> items_;
  guint watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  guint host_signals_ = 0;
  GCancellable* pending_ = nullptr;
  bool registered_ = false;  // the library's item is registered with the watcher
  bool host_ = false;        // the watcher says a host shows its items
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<Tray> make_appindicator_tray(TrayOptions options, Status& status) {
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  status = tray->build();
  if (!status) return nullptr;
  return tray;
}

}  // namespace velmora::platform
