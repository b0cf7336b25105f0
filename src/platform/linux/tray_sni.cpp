// The tray as a StatusNotifierItem of our own on the session bus
// (org.kde.StatusNotifierItem at /StatusNotifierItem, registered under the
// connection's unique name), its menu exported by libdbusmenu-glib
// (com.canonical.dbusmenu at /MenuBar). `ItemIsMenu` is false, so hosts
// call `Activate` on a left click and open the menu on the right button.
//
// The icon is seen only while a StatusNotifier host shows it, and panels
// come and go (one started after the program at log-on, one restarted). The
// item registers with "org.kde.StatusNotifierWatcher" each time that name
// gets an owner and each time a host registers with it; a watcher that owns
// its name before exporting its object refuses the first attempts, which are
// tried again a few times. The watcher takes items even when no host shows
// them, and one may lose its host without a signal: a close request asks it
// there and then (`shown`).
#include "platform/desktop.h"
#include "platform/linux/gtk_guard.h"
#include "platform/linux/tray_sni.h"
#include "util/log.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <map>

namespace velmora::platform {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The protocol's pixmaps are ARGB32 in network byte order, row by row.
GVariant* pixmaps(const RgbaImage& image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (image.width > 0 && image.pixels.size() == std::size_t(image.width) * image.height * 4) {
    std::vector<std::uint8_t> argb(image.pixels.size());
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    g_variant_builder_add(&builder, "(ii@ay)", int(image.width), int(image.height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The end of a call to the watcher. A call cancelled with its watcher (or
// the tray) must not touch the tray it was made for.
struct WatcherReply {
  GVariant* value = nullptr;
  GError* error = nullptr;
  WatcherReply(GObject* bus, GAsyncResult* result) {
    value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  }
  WatcherReply(GVariant* value, GError* error) : value(value), error(error) {}
  ~WatcherReply() {
    if (value) g_variant_unref(value);
    if (error) g_error_free(error);
  }
  WatcherReply(const WatcherReply&) = delete;
  WatcherReply& operator=(const WatcherReply&) = delete;
  [[nodiscard]] bool cancelled() const { return !value && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
  [[nodiscard]] std::string why() const { return error ? error->message : "réponse vide"; }
  // The answer to IsStatusNotifierHostRegistered. A watcher that cannot say
  // counts as one without a host: the window then closes instead of hiding
  // behind an icon nobody sees.
  [[nodiscard]] bool host() const {
    if (!value) {
      log::main()->warn("zone de notification : {}", why());
      return false;
    }
    GVariant* answer = nullptr;
    g_variant_get(value, "(v)", &answer);
    const bool host = g_variant_is_of_type(answer, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(answer);
    g_variant_unref(answer);
    return host;
  }
};

class SniTray final : public Tray {
 public:
  explicit SniTray(TrayOptions options) : options_(std::move(options)) {}
  ~SniTray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    forget_watcher();
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (info_) g_dbus_node_info_unref(info_);
    if (icon_) g_variant_unref(icon_);
    if (bus_) g_object_unref(bus_);
  }

  Status build() {
    root_ = dbusmenu_menuitem_new_with_id(0);
    int next_id = 1;
    for (const auto& entry : options_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
      if (entry.id.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        if (entry.check) {
          dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        g_object_set_data_full(G_OBJECT(item), "velmora-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&on_item_activated), this);
        items_[entry.id] = item;
      }
      dbusmenu_menuitem_child_append(root_, item);
      g_object_unref(item);  // the root holds it
    }
    icon_ = pixmaps(options_.icon);
    g_variant_ref_sink(icon_);

    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      // No session bus, no panel to show an icon: not an error of the program.
      log::main()->warn("aucune zone de notification : pas de bus de session ({})",
                        error ? error->message : "inconnu");
      if (error) g_error_free(error);
      return {};
    }
    info_ = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_item_call, &on_item_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, item_path, info_->interfaces[0], &vtable, this, nullptr, &error);
    if (!object_) {
      Status failed = fail(fmt::format("icône de la barre impossible : {}", error ? error->message : "inconnu"));
      if (error) g_error_free(error);
      return failed;
    }
    server_ = dbusmenu_server_new(menu_path);
    dbusmenu_server_set_root(server_, root_);
    watch_ = g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                                            &on_watcher_vanished, this, nullptr);
    return {};
  }

  void set_checked(std::string_view item_id, bool checked) override {
    auto it = items_.find(std::string(item_id));
    if (it == items_.end()) return;
    dbusmenu_menuitem_property_set_int(
        it->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
        checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  // Asks the watcher now: a host may have gone without a word.
  [[nodiscard]] bool shown() const override {
    if (!bus_ || owner_.empty() || !registered_) return false;
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_sync(
        bus_, owner_.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, int(sni::host_query_timeout.count()), nullptr, &error);
    const bool host = WatcherReply(value, error).host();
    note_host(host);
    return host;
  }

 private:
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
    if (!id || !tray->options_.on_menu) return;
    guarded("menu de la barre", [&] { tray->options_.on_menu(id); });
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    // The reply goes first: the host need not wait for the window.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string_view(method) == "Activate" && tray->options_.on_activate)
      guarded("clic sur l'icône", [&] { tray->options_.on_activate(); });
  }

  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->options_.id.c_str());
    if (name == "Title") return g_variant_new_string(tray->options_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return g_variant_ref(tray->icon_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tray->options_.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriété inconnue : %s", property);
    return nullptr;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    guarded("zone de notification", [&] {
      tray->forget_watcher();
      tray->owner_ = owner;
      tray->pending_ = g_cancellable_new();
      tray->host_signals_ =
          g_dbus_connection_signal_subscribe(tray->bus_, owner, watcher_name, nullptr, watcher_path, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &on_watcher_signal, tray, nullptr);
      tray->register_item();
    });
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    guarded("zone de notification", [&] {
      tray->forget_watcher();
      tray->update();
      log::main()->warn("aucune zone de notification : l'icône de la barre n'est pas affichée");
    });
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                GVariant*, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    guarded("zone de notification", [&] {
      const std::string_view signal = member;
      if (signal == "StatusNotifierHostRegistered") {
        // A host that comes may belong to a watcher that lost our item, or
        // that had not yet exported its object when we first tried.
        tray->register_item();
      } else if (signal == "StatusNotifierHostUnregistered") {
        // Another host may still be there: the watcher says.
        tray->ask_for_host();
      }
    });
  }

  void register_item() {
    failures_ = 0;
    if (retry_) g_source_remove(retry_);
    retry_ = 0;
    send_registration();
  }

  void send_registration() {
    g_dbus_connection_call(bus_, owner_.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, pending_, &on_registered, this);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    const WatcherReply reply(bus, result);
    if (reply.cancelled()) return;
    auto* tray = static_cast<SniTray*>(self);
    guarded("zone de notification", [&] {
      if (reply.value) {
        tray->registered_ = true;
        tray->ask_for_host();
        return;
      }
      auto delay = sni::registration_retry_delay(++tray->failures_);
      if (!delay) {
        log::main()->warn("icône de la barre non enregistrée : {}", reply.why());
        return;
      }
      log::main()->info("icône de la barre refusée ({}) : nouvel essai dans {} ms", reply.why(), delay->count());
      tray->retry_ = g_timeout_add(guint(delay->count()), &on_retry, tray);
    });
  }

  static gboolean on_retry(gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    tray->retry_ = 0;
    guarded("zone de notification", [&] { tray->send_registration(); });
    return G_SOURCE_REMOVE;
  }

  void ask_for_host() {
    g_dbus_connection_call(bus_, owner_.c_str(), watcher_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, pending_, &on_host_answer, this);
  }

  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer self) {
    const WatcherReply reply(bus, result);
    if (reply.cancelled()) return;
    auto* tray = static_cast<SniTray*>(self);
    guarded("zone de notification", [&] { tray->note_host(reply.host()); });
  }

  void note_host(bool host) const {
    const bool was = host_;
    host_ = host;
    update();
    if (!host && (was || !host_known_))
      log::main()->warn("zone de notification sans hôte : l'icône de la barre n'est pas affichée");
    host_known_ = true;
  }

  void forget_watcher() {
    if (retry_) g_source_remove(retry_);
    retry_ = 0;
    if (pending_) {
      g_cancellable_cancel(pending_);
      g_object_unref(pending_);
      pending_ = nullptr;
    }
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
    host_signals_ = 0;
    owner_.clear();
    registered_ = false;
    host_ = false;
    host_known_ = false;
  }

  void update() const {
    const bool now = registered_ && host_;
    if (now == shown_) return;
    shown_ = now;
    if (now) log::main()->info("icône de la barre affichée");
  }

  TrayOptions options_;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  std::map<std::string, DbusmenuMenuitem*> items_;  // held by root_
  GVariant* icon_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint watch_ = 0;
  std::string owner_;  // the watcher's unique name while it is there
  guint host_signals_ = 0;
  GCancellable* pending_ = nullptr;
  guint retry_ = 0;
  int failures_ = 0;
  bool registered_ = false;  // the watcher took the item
  // What the watcher last said, kept for the log; `shown` asks it again.
  mutable bool host_ = false;        // a host shows the watcher's items
  mutable bool host_known_ = false;  // since the watcher came
  mutable bool shown_ = false;
};

}  // namespace

// The name predates this implementation; the desktop builds its tray through it.
std::unique_ptr<Tray> make_sni_tray(TrayOptions options, Status& status) {
  auto tray = std::make_unique<SniTray>(std::move(options));
  status = tray->build();
  if (!status) return nullptr;
  return tray;
}

}  // namespace velmora::platform
