// idle-services: stand-ins for the services through which a Wayland session
// tells the user's idle time, on the session bus of its environment.
//   --mutter MS                 org.gnome.Mutter.IdleMonitor (GNOME) answers MS
//   --screensaver MS            org.freedesktop.ScreenSaver answers MS
//   --screensaver-unsupported   its GetSessionIdleTime fails (KDE under Wayland)
//   --silent                    owns the names but never answers a call
// Prints "READY" once it owns every name it was given.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* mutter_xml = R"(<node>
  <interface name="org.gnome.Mutter.IdleMonitor">
    <method name="GetIdletime"><arg name="idletime" type="t" direction="out"/></method>
  </interface>
</node>)";

const char* screensaver_xml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
  </interface>
</node>)";

struct Service {
  const char* name;
  const char* path;
  const char* xml;
  guint64 idle_ms = 0;
  bool unsupported = false;
};

bool silent = false;
std::vector<Service> services;
int owned = 0;

void on_call(GDBusConnection*, const char*, const char*, const char* interface, const char*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer data) {
  const auto* service = static_cast<const Service*>(data);
  if (silent) {
    // Kept unanswered for the caller's time-out to end the call.
    g_object_ref(invocation);
    return;
  }
  if (service->unsupported) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "GetSessionIdleTime is not supported on this platform");
  } else if (std::string(interface) == "org.gnome.Mutter.IdleMonitor") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", service->idle_ms));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(service->idle_ms)));
  }
}

const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};

int usage() {
  std::fprintf(stderr,
               "usage: idle-services [--mutter MS] [--screensaver MS | --screensaver-unsupported] [--silent]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Reserved up front: the bus callbacks keep pointers into the vector.
  services.reserve(2);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mutter" && i + 1 < argc) {
      services.push_back({"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", mutter_xml,
                          std::strtoull(argv[++i], nullptr, 10)});
    } else if (arg == "--screensaver" && i + 1 < argc) {
      services.push_back({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", screensaver_xml,
                          std::strtoull(argv[++i], nullptr, 10)});
    } else if (arg == "--screensaver-unsupported") {
      services.push_back(
          {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", screensaver_xml, 0, /*unsupported=*/true});
    } else if (arg == "--silent") {
      silent = true;
    } else {
      return usage();
    }
  }
  if (services.empty()) return usage();

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "idle-services: %s\n", error->message);
    return 1;
  }
  for (auto& service : services) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(service.xml, nullptr);
    g_dbus_connection_register_object(bus, service.path, info->interfaces[0], &vtable, &service, nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus, service.name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer) {
          if (++owned == static_cast<int>(services.size())) {
            std::printf("READY\n");
            std::fflush(stdout);
          }
        },
        [](GDBusConnection*, const char* name, gpointer) {
          std::fprintf(stderr, "idle-services: name %s lost\n", name);
          std::exit(1);
        },
        nullptr, nullptr);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
