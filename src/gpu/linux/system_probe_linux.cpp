#include "gpu/system_probe.h"

#include "gpu/idle_source.h"

#include "util/log.h"

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora::gpu {

namespace {

std::string read_word(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// Supplies that feed the PC from outside.
bool is_external_supply(std::string_view type) {
  return type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD" || type == "USB_PD_DRP";
}

void warn_once(bool& warned, bool known, std::string_view message) {
  if (known) {
    warned = false;
  } else if (!warned) {
    warned = true;
    log::gpu()->warn("{}", message);
  }
}

// The warning for an idle time that none of the sources asked could give.
std::string unknown_idle_message(const std::vector<std::string_view>& asked) {
  if (asked.empty())
    return "temps d'inactivité inconnu (ni écran X, ni bus de session, ni compositeur Wayland) : le PC compte comme "
           "utilisé";
  std::string sources;
  for (auto source : asked) sources.append(sources.empty() ? "" : ", ").append(source);
  return "temps d'inactivité inconnu (sources essayées : " + sources + ") : le PC compte comme utilisé";
}

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

SystemProbeOptions SystemProbeOptions::from_environment() {
  SystemProbeOptions options;
  auto env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  if (!env("DISPLAY").empty()) options.display = std::string(env("DISPLAY"));
  options.wayland = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
  // WAYLAND_DISPLAY is a socket path, or a name in XDG_RUNTIME_DIR. Resolved
  // here, on the main thread: the probe's own connection reads no environment.
  if (std::filesystem::path name(env("WAYLAND_DISPLAY")); !name.empty()) {
    if (name.is_absolute())
      options.wayland_socket = name;
    else if (!env("XDG_RUNTIME_DIR").empty())
      options.wayland_socket = std::filesystem::path(env("XDG_RUNTIME_DIR")) / name;
  }
  // DBUS_SESSION_BUS_ADDRESS, or the bus at $XDG_RUNTIME_DIR/bus.
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    options.session_bus = std::string(address);
    g_free(address);
  }
  return options;
}

std::optional<bool> read_on_battery(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  bool external_online = false;
  bool battery_discharging = false;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& dir = it->path();
    auto type = read_word(dir / "type");
    if (is_external_supply(type)) {
      if (read_word(dir / "online") == "1") external_online = true;
    } else if (type == "Battery") {
      // Batteries of mice and other devices say scope "Device".
      if (read_word(dir / "scope") == "Device") continue;
      if (read_word(dir / "status") == "Discharging") battery_discharging = true;
    }
  }
  if (ec) return std::nullopt;
  return battery_discharging && !external_online;
}

// One connection to the X server. XCB rather than Xlib: an error (a window
// that closed between two requests) comes back with its reply instead of
// going to the process-wide Xlib error handler that the toolkit also uses.
struct SystemProbe::X11 {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active_window = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
  xcb_atom_t full_screen = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
  bool screensaver = false;

  explicit X11(const std::string& display) {
    int screen_number = 0;
    connection = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(connection)) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return;
    root = screens.data->root;
    const auto* ext = xcb_get_extension_data(connection, &xcb_screensaver_id);
    screensaver = ext && ext->present;
  }
  ~X11() {
    if (connection) xcb_disconnect(connection);
  }
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  [[nodiscard]] bool usable() const { return root != 0 && !xcb_connection_has_error(connection); }

  xcb_atom_t atom(std::string_view name) {
    auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::optional<std::uint64_t> idle_seconds() {
    if (!screensaver) return std::nullopt;
    auto cookie = xcb_screensaver_query_info(connection, root);
    XcbReply<xcb_screensaver_query_info_reply_t> reply(xcb_screensaver_query_info_reply(connection, cookie, nullptr));
    if (!reply) return std::nullopt;
    return reply->ms_since_user_input / 1000;
  }

  // The process that owns a window, as its client states it (_NET_WM_PID).
  std::optional<std::uint32_t> window_pid(xcb_window_t window) {
    if (wm_pid == XCB_ATOM_NONE) wm_pid = atom("_NET_WM_PID");
    if (wm_pid == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(connection, 0, window, wm_pid, XCB_ATOM_CARDINAL, 0, 1);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    std::free(error);
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
      return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  }

  // The full-screen state and, for a full-screen window, its process.
  std::pair<std::optional<FullScreen>, std::optional<std::uint32_t>> full_screen_window() {
    auto window = active_full_screen();
    if (!window) return {std::nullopt, std::nullopt};
    if (*window == XCB_WINDOW_NONE) return {FullScreen::none, std::nullopt};
    return {FullScreen::application, window_pid(*window)};
  }

  // None: unknown; XCB_WINDOW_NONE: no full-screen window; else the active
  // window, which is full screen.
  std::optional<xcb_window_t> active_full_screen() {
    // Atoms exist once some client named them; until a window manager has,
    // ask again at each reading.
    if (active_window == XCB_ATOM_NONE) active_window = atom("_NET_ACTIVE_WINDOW");
    if (wm_state == XCB_ATOM_NONE) wm_state = atom("_NET_WM_STATE");
    if (full_screen == XCB_ATOM_NONE) full_screen = atom("_NET_WM_STATE_FULLSCREEN");
    // Without these no EWMH window manager runs on this display.
    if (active_window == XCB_ATOM_NONE || wm_state == XCB_ATOM_NONE) return std::nullopt;
    auto active_cookie = xcb_get_property(connection, 0, root, active_window, XCB_ATOM_WINDOW, 0, 1);
    XcbReply<xcb_get_property_reply_t> active(xcb_get_property_reply(connection, active_cookie, nullptr));
    if (!active || active->type != XCB_ATOM_WINDOW || active->format != 32 ||
        xcb_get_property_value_length(active.get()) < 4)
      return std::nullopt;
    xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    if (window == XCB_WINDOW_NONE || full_screen == XCB_ATOM_NONE) return xcb_window_t{XCB_WINDOW_NONE};

    auto state_cookie = xcb_get_property(connection, 0, window, wm_state, XCB_ATOM_ATOM, 0, 64);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(connection, state_cookie, &error));
    std::free(error);  // the window closed meanwhile: nothing is full screen
    if (!state || state->format != 32) return xcb_window_t{XCB_WINDOW_NONE};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state.get()));
    int count = xcb_get_property_value_length(state.get()) / 4;
    for (int i = 0; i < count; ++i) {
      if (atoms[i] == full_screen) return window;
    }
    return xcb_window_t{XCB_WINDOW_NONE};
  }
};

// A connection of the probe's own to the session bus. The shared one belongs
// to the toolkit's main loop; these calls come from the blocking pool and each
// waits at most the time-out.
struct SystemProbe::SessionBus {
  GDBusConnection* connection = nullptr;
  int timeout_ms;

  SessionBus(const std::string& address, std::chrono::milliseconds timeout)
      : timeout_ms(static_cast<int>(timeout.count())) {
    // The synchronous constructor has no time-out: run the asynchronous one on
    // a private main context and give up when the time-out fires first.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    struct Pending {
      GDBusConnection* connection = nullptr;
      bool done = false;
    } pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
          p->done = true;
        },
        &pending);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(
        timer,
        [](gpointer c) {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, context);
    // A cancelled connection still calls back, so the loop always ends.
    while (!pending.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    connection = pending.connection;
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  }
  ~SessionBus() {
    if (connection) g_object_unref(connection);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  [[nodiscard]] bool usable() const { return connection && !g_dbus_connection_is_closed(connection); }

  // A method without arguments whose reply is one number of milliseconds
  // ("(t)" or "(u)"); none when the service is missing or fails.
  std::optional<std::uint64_t> milliseconds(const char* name, const char* path, const char* interface,
                                            const char* method, const char* reply_type) {
    GError* error = nullptr;
    // No auto-start: a service that is not running has no idle time to tell.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, name, path, interface, method, nullptr, G_VARIANT_TYPE(reply_type),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    if (!reply) {
      g_error_free(error);
      return std::nullopt;
    }
    std::uint64_t ms = 0;
    if (std::string_view(reply_type) == "(t)") {
      guint64 value = 0;
      g_variant_get(reply, "(t)", &value);
      ms = value;
    } else {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      ms = value;
    }
    g_variant_unref(reply);
    return ms;
  }

  // The session's idle time from GNOME's compositor, or from the ScreenSaver
  // service of KDE (under X11) and other desktops. Both count milliseconds.
  std::optional<std::uint64_t> mutter_idle_seconds() {
    return seconds(milliseconds("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)"));
  }
  std::optional<std::uint64_t> screensaver_idle_seconds() {
    return seconds(milliseconds("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)"));
  }

 private:
  static std::optional<std::uint64_t> seconds(std::optional<std::uint64_t> ms) {
    if (!ms) return std::nullopt;
    return *ms / 1000;
  }
};

// The compositor's idle notifications: ext-idle-notify-v1 (recent wlroots
// compositors such as Sway), else KDE's older org_kde_kwin_idle (sway 1.7 and
// the wlroots compositors before ext-idle-notify-v1), whose timeouts behave the
// same. They tell when the seat has been idle for a timeout and when input
// comes back, not how long the user has been away. One notification whose
// timeout is the user's threshold gives a reading that the rule compares right
// in both states:
//  - after "idled": the threshold plus the time since the event was seen;
//  - otherwise, since the registration or the last "resumed": the time since
//    then, kept below the threshold. The compositor counts its timeout from
//    the notification's creation, so idleness before it is not known and a new
//    notification (a new threshold, a new connection) starts as in use.
// Events are taken at each reading without waiting: an "idled" seen one
// evaluation late shortens the idle time by as much, never turning in use
// into idle.
struct SystemProbe::Wayland {
  const Clock& clock;
  int timeout_ms;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  std::uint32_t seat_name = 0;
  ext_idle_notifier_v1* notifier = nullptr;
  std::uint32_t notifier_name = 0;
  org_kde_kwin_idle* kde_idle = nullptr;
  std::uint32_t kde_idle_name = 0;
  // At most one of the two: the notification of whichever protocol is offered.
  ext_idle_notification_v1* notification = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout = nullptr;
  std::uint32_t threshold_minutes = 0;  // the notification's timeout
  SteadyTime active_at{};
  std::optional<SteadyTime> idled_at;
  bool failed = false;  // the connection broke, or our seat or notifier went away

  Wayland(const std::filesystem::path& socket, const Clock& clock, std::chrono::milliseconds timeout)
      : clock(clock), timeout_ms(static_cast<int>(timeout.count())) {
    int fd = connect_socket(socket);
    if (fd < 0) return;
    display = wl_display_connect_to_fd(fd);  // owns the socket, closed on failure too
    if (!display) return;
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
          auto* self = static_cast<Wayland*>(data);
          // The first seat: idleness is the seat's, and a desktop has one.
          if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            wl_seat_add_listener(self->seat, &seat_listener, self);
            self->seat_name = name;
          } else if (!self->notifier && std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
            self->notifier = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
            self->notifier_name = name;
          } else if (!self->kde_idle && std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) {
            self->kde_idle =
                static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
            self->kde_idle_name = name;
          }
        },
        [](void* data, wl_registry*, std::uint32_t name) {
          auto* self = static_cast<Wayland*>(data);
          if ((self->seat && name == self->seat_name) || (self->notifier && name == self->notifier_name) ||
              (self->kde_idle && name == self->kde_idle_name))
            self->failed = true;
        }};
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, this);
    if (!roundtrip()) failed = true;
  }
  ~Wayland() {
    forget_notification();
    if (notifier) ext_idle_notifier_v1_destroy(notifier);
    if (kde_idle) org_kde_kwin_idle_destroy(kde_idle);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
  Wayland(const Wayland&) = delete;
  Wayland& operator=(const Wayland&) = delete;

  [[nodiscard]] bool usable() const { return display && !failed && wl_display_get_error(display) == 0; }

  // None while the compositor lacks both protocols or a seat.
  std::optional<std::uint64_t> idle_seconds(std::uint32_t minutes) {
    if (!usable() || !pump(0)) return std::nullopt;
    if ((!notification && !kde_timeout) || minutes != threshold_minutes) {
      if (!watch(minutes)) return std::nullopt;
    }
    const std::uint64_t threshold = std::uint64_t{minutes} * 60;
    const SteadyTime now = clock.now();
    auto seconds_since = [now](SteadyTime t) {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
    };
    if (idled_at) return threshold + seconds_since(*idled_at);
    if (threshold == 0) return 0;  // the rule never holds; nothing to keep below
    return std::min(seconds_since(active_at), threshold - 1);
  }

 private:
  static const wl_seat_listener seat_listener;
  static const ext_idle_notification_v1_listener notification_listener;
  static const org_kde_kwin_idle_timeout_listener kde_timeout_listener;

  void idled() { idled_at = clock.now(); }
  void resumed() {
    idled_at.reset();
    active_at = clock.now();
  }

  void forget_notification() {
    if (notification) ext_idle_notification_v1_destroy(notification);
    if (kde_timeout) org_kde_kwin_idle_timeout_release(kde_timeout);
    notification = nullptr;
    kde_timeout = nullptr;
  }

  static int connect_socket(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a compositor whose backlog is full fails now, not later.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A notification with the threshold as its timeout, in place of any other;
  // ext-idle-notify-v1 when the compositor offers it.
  bool watch(std::uint32_t minutes) {
    forget_notification();
    if (!seat || (!notifier && !kde_idle)) return false;
    const auto ms = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{minutes} * 60'000, std::numeric_limits<std::uint32_t>::max()));
    if (notifier) {
      notification = ext_idle_notifier_v1_get_idle_notification(notifier, ms, seat);
      ext_idle_notification_v1_add_listener(notification, &notification_listener, this);
    } else {
      kde_timeout = org_kde_kwin_idle_get_idle_timeout(kde_idle, seat, ms);
      org_kde_kwin_idle_timeout_add_listener(kde_timeout, &kde_timeout_listener, this);
    }
    threshold_minutes = minutes;
    idled_at.reset();
    active_at = clock.now();
    // The compositor holds the notification once this returns.
    if (!roundtrip()) failed = true;
    return usable();
  }

  // Sends what is queued, takes what the compositor sent within `wait_ms` and
  // runs the listeners. False once the connection is broken (a closed socket
  // does not always set the display's error: flushing into it gives EPIPE).
  bool pump(int wait_ms) {
    if (!transfer(wait_ms)) failed = true;
    return !failed;
  }
  bool transfer(int wait_ms) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0) {
      if (wl_display_read_events(display) < 0) return false;
    } else {
      wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
  }

  // Waits, at most the time-out, until the compositor has handled every
  // request sent so far.
  bool roundtrip() {
    static const wl_callback_listener done_listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &done_listener, &done);
    // Real time: this bounds a wait on the socket, it is no idle time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) break;
    }
    wl_callback_destroy(callback);
    return done;
  }
};

const wl_seat_listener SystemProbe::Wayland::seat_listener = {
    [](void*, wl_seat*, std::uint32_t) {},
    [](void*, wl_seat*, const char*) {},
};

const ext_idle_notification_v1_listener SystemProbe::Wayland::notification_listener = {
    [](void* data, ext_idle_notification_v1*) { static_cast<Wayland*>(data)->idled(); },
    [](void* data, ext_idle_notification_v1*) { static_cast<Wayland*>(data)->resumed(); },
};

const org_kde_kwin_idle_timeout_listener SystemProbe::Wayland::kde_timeout_listener = {
    [](void* data, org_kde_kwin_idle_timeout*) { static_cast<Wayland*>(data)->idled(); },
    [](void* data, org_kde_kwin_idle_timeout*) { static_cast<Wayland*>(data)->resumed(); },
};

SystemProbe::SystemProbe(SystemProbeOptions options) : options_(std::move(options)) {}
SystemProbe::~SystemProbe() = default;

std::optional<std::uint64_t> SystemProbe::read_idle_seconds(std::uint32_t threshold_minutes,
                                                            std::vector<std::string_view>& asked) {
  // In the order of preference, those this session offers. Under Wayland the
  // X server sees only the input that went to X clients; the session bus's
  // services give the idle time itself, the compositor's notifications only
  // past a threshold.
  std::vector<IdleSource> sources;
  if (!options_.wayland && options_.display) {
    sources.push_back(IdleSource::x11);
    asked.emplace_back("écran X (XScreenSaver)");
  }
  if (options_.session_bus) {
    sources.insert(sources.end(), {IdleSource::mutter, IdleSource::screensaver});
    asked.insert(asked.end(), {"Mutter (IdleMonitor)", "org.freedesktop.ScreenSaver"});
  }
  if (options_.wayland_socket) {
    sources.push_back(IdleSource::wayland);
    asked.insert(asked.end(), {"ext-idle-notify-v1", "org_kde_kwin_idle"});
  }
  auto bus = [this]() -> SessionBus* {
    if (bus_ && !bus_->usable()) bus_.reset();
    if (!bus_) bus_ = std::make_unique<SessionBus>(*options_.session_bus, options_.bus_timeout);
    return bus_->usable() ? bus_.get() : nullptr;
  };
  auto ask = [&](IdleSource source) -> std::optional<std::uint64_t> {
    switch (source) {
      case IdleSource::x11: return x11_ && x11_->usable() ? x11_->idle_seconds() : std::nullopt;
      case IdleSource::mutter:
        if (auto* b = bus()) return b->mutter_idle_seconds();
        return std::nullopt;
      case IdleSource::screensaver:
        if (auto* b = bus()) return b->screensaver_idle_seconds();
        return std::nullopt;
      case IdleSource::wayland: {
        if (wayland_ && !wayland_->usable()) wayland_.reset();
        if (!wayland_)
          wayland_ = std::make_unique<Wayland>(*options_.wayland_socket, *options_.clock, options_.bus_timeout);
        auto seconds = wayland_->idle_seconds(threshold_minutes);
        // A compositor that went away: the next reading connects again.
        if (!wayland_->usable()) wayland_.reset();
        return seconds;
      }
    }
    return std::nullopt;
  };
  auto seconds = ask_idle_sources(std::span<const IdleSource>(sources), idle_source_, ask);
  // Left unread while another source answers, its events would pile up.
  if (seconds && idle_source_ != IdleSource::wayland) wayland_.reset();
  return seconds;
}

SystemState SystemProbe::read(const GpuSettings& settings) {
  SystemState state;
  if (settings.pause_batterie) {
    state.on_battery = read_on_battery(options_.power_supply_root);
    warn_once(warned_power_, state.on_battery.has_value(),
              "source d'alimentation inconnue : la règle de la batterie ne s'applique pas");
  }

  // Under Wayland this is XWayland, where games run: full screen covers its
  // clients only.
  if (options_.display) {
    if (x11_ && !x11_->usable()) x11_.reset();
    if (!x11_) x11_ = std::make_unique<X11>(*options_.display);
    if (x11_->usable()) std::tie(state.full_screen, state.full_screen_pid) = x11_->full_screen_window();
  }
  warn_once(warned_full_screen_, state.full_screen.has_value(),
            "état plein écran inconnu (pas d'écran X) : la règle du plein écran ne s'applique pas");
  if (settings.seulement_inactif) {
    std::vector<std::string_view> asked;
    state.idle_seconds = read_idle_seconds(settings.inactif_minutes, asked);
    warn_once(warned_idle_, state.idle_seconds.has_value(),
              state.idle_seconds ? std::string() : unknown_idle_message(asked));
  } else {
    wayland_.reset();  // unread until the rule is back, its events would pile up
  }
  return state;
}

}  // namespace velmora::gpu
