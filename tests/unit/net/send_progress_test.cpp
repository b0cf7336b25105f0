#include "net/send_progress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::net {
namespace {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A slow peer of a full connection: what it takes shows at once in what it
// acknowledged, while the writer's socket still accepts nothing (the kernel
// wakes a writer only once a third of its send buffer has drained), so a
// count of what write calls took sees no progress at all.
TEST(SendProgress, ShowsWhatASlowPeerTakesWhileNoWriteCompletes) {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  // Fixed buffers, so that the kernel does not grow them as bytes flow: the
  // reader's (inherited from the listener) opens its window again once
  // 256 KiB are read.
  const int receive_buffer = 256 << 10;
  ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Descriptor writer(::socket(AF_INET, SOCK_STREAM, 0));
  const int send_buffer = 1 << 20;
  ASSERT_EQ(::setsockopt(writer.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)), 0);
  ASSERT_EQ(::connect(writer.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  Descriptor reader(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(reader.fd, 0);

  auto idle = tcp_send_progress(writer.fd);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->unacknowledged, 0u);

  ASSERT_EQ(::fcntl(writer.fd, F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> block(64 * 1024, 'x');
  auto fill = [&] {
    while (::send(writer.fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {}
    return errno == EAGAIN;
  };
  // Full once the peer's window has closed and the send buffer is full again.
  std::optional<SendProgress> full;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    ASSERT_TRUE(fill());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = tcp_send_progress(writer.fd);
    ASSERT_TRUE(now);
    if (full && now->acknowledged == full->acknowledged) break;
    full = now;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the peer's window never closed";
  }
  ASSERT_TRUE(fill());
  EXPECT_GT(full->unacknowledged, 0u);
  pollfd writable{writer.fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&writable, 1, 0), 0);

  std::vector<char> taken(256 * 1024);
  std::size_t read = 0;
  while (read < taken.size()) {
    const auto n = ::recv(reader.fd, taken.data() + read, taken.size() - read, 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  auto later = full;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       later->acknowledged == full->acknowledged;) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the peer's take never showed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = tcp_send_progress(writer.fd);
    ASSERT_TRUE(later);
  }
  EXPECT_GT(later->acknowledged, full->acknowledged);
  EXPECT_EQ(::poll(&writable, 1, 0), 0) << "the writer is still not woken";
}

TEST(SendProgress, NoneForWhatIsNotATcpConnection) {
  EXPECT_FALSE(tcp_send_progress(-1));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Descriptor a(pair[0]), b(pair[1]);
  EXPECT_FALSE(tcp_send_progress(a.fd));
}

}  // namespace
}  // namespace velmora::net
