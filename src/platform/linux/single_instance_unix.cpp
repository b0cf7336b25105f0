#include "platform/single_instance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/log.h"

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

using Socket = asio::local::stream_protocol::socket;

// Reads until the peer closes; none past `max_message` bytes or on an error
// (a cancelled read included).
Task<std::optional<std::string>> read_all(Socket& socket) {
  std::string data;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::nullopt;
    data.append(buf, n);
    if (data.size() > max_message) co_return std::nullopt;
  }
}

// One peer on a strand of its own: its whole message within `deadline`, or nothing.
Task<void> serve_peer(Socket socket, Clock& clock, Duration deadline, SingleInstance::ArgsHandler handler) {
  using namespace asio::experimental::awaitable_operators;
  if (!peer_is_same_user(socket.native_handle())) co_return;
  // Named locals, not temporaries of the co_await expression (g++ 12).
  auto reading = read_all(socket);
  auto expiry = clock.sleep_for(deadline);
  auto first = co_await (std::move(reading) || std::move(expiry));
  boost::system::error_code ignored;
  socket.close(ignored);  // tells the sender its arguments were taken (or refused)
  if (first.index() != 0) co_return;
  auto& data = std::get<0>(first);
  if (!data) co_return;
  if (auto args = decode_args(*data)) handler(std::move(*args));
}

Task<void> accept_loop(asio::local::stream_protocol::acceptor acceptor, Executor ex, Clock& clock, Duration deadline,
                       SingleInstance::ArgsHandler handler) {
  for (;;) {
    Socket peer(asio::make_strand(ex));
    auto [ec] = co_await acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a peer that left before it was accepted, or out of descriptors for now
    auto strand = peer.get_executor();
    spawn_detached(strand, "seconde instance", serve_peer(std::move(peer), clock, deadline, handler));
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
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
    return std::filesystem::path(run) / (app_id + ".sock");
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
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
      ::unlink(socket_path.c_str());
  }
  return fail("instance unique : prise " + socket_path.string() + " indisponible");
}

SingleInstance::~SingleInstance() {
  accept_loop_.abort();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::serve(Executor ex, Clock& clock, ArgsHandler handler, Duration peer_deadline) {
  accept_loop_.abort();
  // The acceptor owns a duplicate: the socket file and `fd_` stay ours.
  int listener = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (listener < 0) {
    log::main()->warn("instance unique : {}", os_error("dup"));
    return;
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener, ec);
  if (ec) {
    ::close(listener);
    log::main()->warn("instance unique : {}", ec.message());
    return;
  }
  accept_loop_ = spawn_abortable(ex, "instance unique",
                                 accept_loop(std::move(acceptor), ex, clock, peer_deadline, std::move(handler)));
}

}  // namespace velmora::platform
