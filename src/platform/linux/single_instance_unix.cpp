#include "platform/single_instance.h"

#include <cerrno>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::platform {

namespace {

constexpr std::size_t max_message = 64 * 1024;

std::string os_error(std::string_view what) { return fmt::format("{} : {}", what, std::strerror(errno)); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return fail("chemin de la prise trop long : " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, within `max_message` bytes and one second.
std::optional<std::string> read_all(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > max_message) return std::nullopt;
  }
}

// Connects to a running instance; -1 when none listens there.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string encode_args(const std::vector<std::string>& args) {
  // Each argument followed by a NUL byte: arguments cannot hold one.
  std::string out;
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<std::vector<std::string>> decode_args(std::string_view data) {
  std::vector<std::string> args;
  while (!data.empty()) {
    auto end = data.find('\0');
    if (end == std::string_view::npos) return fail("arguments tronqués");
    args.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return args;
}

std::filesystem::path single_instance_socket_path(const std::string& app_id) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') return std::filesystem::path(run) / (app_id + ".sock");
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
    return std::filesystem::path(cache) / (app_id + ".sock");
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache" / (app_id + ".sock");
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args) {
  auto addr = address_of(socket_path);
  if (!addr) return fail(addr.error());
  std::error_code ec;
  std::filesystem::create_directories(socket_path.parent_path(), ec);

  // Two tries: a stale socket file left by a crashed instance is removed once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (int fd = connect_to(*addr); fd >= 0) {
      // A socket owned by another user is never trusted with our arguments.
      bool ok = peer_is_same_user(fd) && write_all(fd, encode_args(args));
      ::shutdown(fd, SHUT_WR);
      if (ok) {
        char c;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, &c, 1, 0);  // the peer closes once it has the arguments
      }
      ::close(fd);
      if (!ok) return fail("une autre instance occupe " + socket_path.string() + " sous un autre utilisateur");
      return Outcome{};
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(os_error("socket"));
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old_mask);
    if (bound == 0) {
      if (::listen(fd, 8) != 0) {
        auto err = os_error("listen");
        ::close(fd);
        return fail(err);
      }
      return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(fd, socket_path))};
    }
    int bind_errno = errno;
    ::close(fd);
    if (bind_errno != EADDRINUSE) {
      errno = bind_errno;
      return fail(os_error("bind " + socket_path.string()));
    }
    // Nobody answered yet the file exists: left behind by an instance that died.
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
      ::unlink(socket_path.c_str());
  }
  return fail("instance unique : prise " + socket_path.string() + " indisponible");
}

SingleInstance::~SingleInstance() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::accept_pending(const ArgsHandler& handler) {
  for (;;) {
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more waiting
    }
    std::optional<std::string> data;
    if (peer_is_same_user(peer)) data = read_all(peer);
    ::close(peer);
    if (!data) continue;
    if (auto args = decode_args(*data)) handler(std::move(*args));
  }
}

}  // namespace velmora::platform
