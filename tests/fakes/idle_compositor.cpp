// idle-compositor: a Wayland compositor reduced to what idle readings use: a
// seat and the idle notifiers of ext-idle-notify-v1 and, when asked, KDE's
// org_kde_kwin_idle, on the socket it is given.
// The test plays the user through commands on standard input, one a line, each
// answered with one line once its events are sent:
//   idle      every notification not yet idle gets "idled"      -> OK
//   resume    every idle notification gets "resumed"            -> OK
//   timeouts  the live notifications' timeouts in ms, by age    -> "600000 300000" (empty: none),
//             org_kde_kwin_idle's marked                       -> "kde:600000"
//   --no-idle-notify   leaves ext-idle-notify-v1 out
//   --kde-idle         also advertises org_kde_kwin_idle
// Prints "READY" once it listens; ends at the end of its input or on SIGTERM.
#include "ext-idle-notify-v1-server-protocol.h"
#include "idle-server-protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

namespace {

struct Notification {
  wl_resource* resource;
  std::uint32_t timeout_ms;
  bool kde;  // an org_kde_kwin_idle_timeout
  bool idle = false;
};

wl_display* display = nullptr;
std::list<Notification> notifications;  // oldest first
std::string input;

void reply(const std::string& line) {
  wl_display_flush_clients(display);  // the events reach the clients before the answer
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void run(const std::string& command) {
  if (command == "idle" || command == "resume") {
    const bool idle = command == "idle";
    for (auto& n : notifications) {
      if (n.idle == idle) continue;
      n.idle = idle;
      if (n.kde && idle)
        org_kde_kwin_idle_timeout_send_idle(n.resource);
      else if (n.kde)
        org_kde_kwin_idle_timeout_send_resumed(n.resource);
      else if (idle)
        ext_idle_notification_v1_send_idled(n.resource);
      else
        ext_idle_notification_v1_send_resumed(n.resource);
    }
    reply("OK");
  } else if (command == "timeouts") {
    std::string line;
    for (const auto& n : notifications)
      line += (line.empty() ? "" : " ") + std::string(n.kde ? "kde:" : "") + std::to_string(n.timeout_ms);
    reply(line);
  } else {
    reply("unknown command: " + command);
  }
}

int on_input(int fd, std::uint32_t, void*) {
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof(buffer));
  if (n <= 0) {
    wl_display_terminate(display);
    return 0;
  }
  input.append(buffer, static_cast<std::size_t>(n));
  for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
    std::string command = input.substr(0, end);
    input.erase(0, end + 1);
    run(command);
  }
  return 0;
}

void destroy_request(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

const struct ext_idle_notification_v1_interface notification_impl = {destroy_request};

void forget_notification(wl_resource* resource) {
  notifications.remove_if([resource](const Notification& n) { return n.resource == resource; });
}

// A resource with its implementation; none, the client told, when memory ran out.
wl_resource* make_resource(wl_client* client, const wl_interface* interface, int version, std::uint32_t id,
                           const void* implementation, wl_resource_destroy_func_t destroyed = nullptr) {
  wl_resource* resource = wl_resource_create(client, interface, version, id);
  if (!resource) {
    wl_client_post_no_memory(client);
    return nullptr;
  }
  wl_resource_set_implementation(resource, implementation, nullptr, destroyed);
  return resource;
}

void get_idle_notification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                           wl_resource*) {
  if (auto* resource = make_resource(client, &ext_idle_notification_v1_interface, wl_resource_get_version(notifier), id,
                                     &notification_impl, forget_notification))
    notifications.push_back({resource, timeout, false});
}

const struct ext_idle_notifier_v1_interface notifier_impl = {destroy_request, get_idle_notification};

void bind_notifier(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  make_resource(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id, &notifier_impl);
}

void simulate_user_activity(wl_client*, wl_resource*) {}

const struct org_kde_kwin_idle_timeout_interface kde_timeout_impl = {destroy_request, simulate_user_activity};

// The same timeouts as ext-idle-notify-v1's, with the seat before the timeout.
void get_idle_timeout(wl_client* client, wl_resource* idle, std::uint32_t id, wl_resource*, std::uint32_t timeout) {
  if (auto* resource = make_resource(client, &org_kde_kwin_idle_timeout_interface, wl_resource_get_version(idle), id,
                                     &kde_timeout_impl, forget_notification))
    notifications.push_back({resource, timeout, true});
}

const struct org_kde_kwin_idle_interface kde_idle_impl = {get_idle_timeout};

void bind_kde_idle(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  make_resource(client, &org_kde_kwin_idle_interface, static_cast<int>(version), id, &kde_idle_impl);
}

// The probe asks nothing of the seat but its presence.
const struct wl_seat_interface seat_impl = {};

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  if (auto* resource = make_resource(client, &wl_seat_interface, static_cast<int>(version), id, &seat_impl))
    wl_seat_send_capabilities(resource, WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
}

int listen_on(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  bool idle_notify = true;
  bool kde_idle = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--no-idle-notify") {
      idle_notify = false;
    } else if (arg == "--kde-idle") {
      kde_idle = true;
    } else {
      socket_path.clear();
      break;
    }
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "usage: idle-compositor --socket PATH [--no-idle-notify] [--kde-idle]\n");
    return 2;
  }

  display = wl_display_create();
  int fd = listen_on(socket_path);
  if (fd < 0 || wl_display_add_socket_fd(display, fd) != 0) {
    std::fprintf(stderr, "idle-compositor: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bind_seat);
  if (idle_notify) wl_global_create(display, &ext_idle_notifier_v1_interface, 1, nullptr, bind_notifier);
  if (kde_idle) wl_global_create(display, &org_kde_kwin_idle_interface, 1, nullptr, bind_kde_idle);
  wl_event_source* commands =
      wl_event_loop_add_fd(wl_display_get_event_loop(display), STDIN_FILENO, WL_EVENT_READABLE, on_input, nullptr);

  std::printf("READY\n");
  std::fflush(stdout);
  wl_display_run(display);
  wl_event_source_remove(commands);
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  ::unlink(socket_path.c_str());
  return 0;
}
