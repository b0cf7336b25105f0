// sni-watcher: a StatusNotifierWatcher on the session bus, so that the
// launcher's tray registers under a bare X server and end-to-end tests can
// click its menu over D-Bus (com.canonical.dbusmenu). Prints "READY" once it
// owns the name, then "ITEM <bus name> <object path>" for each registration.
// With "--sans-hote" it has no host until it gets SIGUSR1, as a watcher whose
// panel starts later: then it says so and prints "HOST". SIGUSR2 takes the
// host away without a word, as a watcher whose bar was killed ("SANS HOTE").
// With "--objet-tard" it owns its name but exports its object only on SIGHUP
// ("OBJET"), as a watcher that registers its name first.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

bool host_registered = true;
bool late_object = false;
GDBusConnection* bus = nullptr;
GDBusNodeInfo* info = nullptr;

void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // The item names its object path, or a bus name whose path is the default one.
    const bool path = service && service[0] == '/';
    std::printf("ITEM %s %s\n", path ? sender : service, path ? service : "/StatusNotifierItem");
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_registered);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};

gboolean on_host(gpointer) {
  host_registered = true;
  if (bus)
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  std::printf("HOST\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

gboolean on_host_gone(gpointer) {
  host_registered = false;
  std::printf("SANS HOTE\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void export_object() {
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

gboolean on_export(gpointer) {
  if (!late_object || !bus) return G_SOURCE_CONTINUE;
  late_object = false;
  export_object();
  std::printf("OBJET\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--sans-hote") host_registered = false;
    if (flag == "--objet-tard") late_object = true;
  }
  g_unix_signal_add(SIGUSR1, on_host, nullptr);
  g_unix_signal_add(SIGUSR2, on_host_gone, nullptr);
  g_unix_signal_add(SIGHUP, on_export, nullptr);
  info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  auto on_bus = [](GDBusConnection* connection, const char*, gpointer) {
    bus = connection;
    if (!late_object) export_object();
  };
  auto on_name = [](GDBusConnection*, const char*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
  };
  auto on_lost = [](GDBusConnection*, const char*, gpointer) {
    std::fprintf(stderr, "sni-watcher : nom indisponible\n");
    std::exit(1);
  };
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
