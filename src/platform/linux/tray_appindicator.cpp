// The tray through libayatana-appindicator (StatusNotifierItem). Indicators
// have no left-click action of their own: the activation target is the
// middle click, and the menu opens on the other buttons.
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

bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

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
    if (indicator_) {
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

    // Without a StatusNotifier host the library's own fallback is unreliable
    // (it crashes under a bare X server): the menu is kept, the icon is not shown.
    if (!status_notifier_watcher_present()) {
      log::main()->warn("aucune zone de notification : l'icône de la barre n'est pas affichée");
      return {};
    }
    auto dir = write_icon(options_.id, options_.icon);
    indicator_ = app_indicator_new(options_.id.c_str(), dir ? options_.id.c_str() : "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return fail("icône de la barre impossible");
    if (dir) app_indicator_set_icon_theme_path(indicator_, dir->c_str());
    app_indicator_set_title(indicator_, options_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The activation (middle click) must target an item of the menu: the
    // first one, which opens the main window as a left click does elsewhere.
    if (first_item) app_indicator_set_secondary_activate_target(indicator_, first_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void set_checked(std::string_view item_id, bool checked) override {
    auto it = items_.find(std::string(item_id));
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return;
    g_signal_handler_block(it->second.widget, it->second.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
    g_signal_handler_unblock(it->second.widget, it->second.handler);
  }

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
  TrayOptions options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, Item> items_;
};

}  // namespace

std::unique_ptr<Tray> make_appindicator_tray(TrayOptions options, Status& status) {
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  status = tray->build();
  if (!status) return nullptr;
  return tray;
}

}  // namespace velmora::platform
