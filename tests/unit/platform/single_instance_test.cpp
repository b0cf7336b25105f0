#include "platform/single_instance.h"

#include "util/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using namespace velmora::platform;

namespace {

std::filesystem::path temp_socket(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-si-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

// The first instance's listener on a loop run by the test thread, in virtual time.
struct Listener {
  explicit Listener(const char* name) : path(temp_socket(name)) {
    auto outcome = SingleInstance::acquire(path, {"velmora-launcher"});
    EXPECT_TRUE(outcome && outcome->primary);
    if (outcome) primary = std::move(outcome->primary);
    if (primary)
      primary->serve(io.get_executor(), clock,
                     [this](std::vector<std::string> args) { received.push_back(std::move(args)); });
  }
  ~Listener() {
    primary.reset();
    velmora::ManualClock::settle(io);
  }

  // Runs the loop until `done`; the real-time bound only stops a hang.
  bool run_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.run_for(std::chrono::milliseconds(5));
      if (io.stopped()) io.restart();
    }
    return true;
  }

  // A raw peer connection, as a hostile or broken process would open one.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }

  std::filesystem::path path;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  velmora::ManualClock clock;
  std::unique_ptr<SingleInstance> primary;
  std::vector<std::vector<std::string>> received;
};

// Whether the listener has closed its end (it gave up on the peer or took its message).
bool closed_by_listener(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);  // reset: it left bytes of ours unread
}

// A later launch, as a separate process would run it: blocks until the listener has read it.
std::thread launch(const std::filesystem::path& path, std::vector<std::string> args) {
  return std::thread([path, args] {
    auto outcome = SingleInstance::acquire(path, args);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->primary);
  });
}

}  // namespace

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  Listener l("a.sock");
  ASSERT_TRUE(l.primary);
  struct stat st {};
  ASSERT_EQ(::stat(l.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user may reach the socket";

  std::vector<std::string> args{"velmora-launcher", "--appli", "Mon Appli", ""};
  auto second = launch(l.path, args);
  EXPECT_TRUE(l.run_until([&] { return !l.received.empty(); }));
  second.join();
  EXPECT_EQ(l.received, std::vector<std::vector<std::string>>{args});
}

// A peer trickling its bytes and twenty silent ones hold nothing up: a good
// launch behind them is served at once, and each of them is dropped when its
// own deadline passes, counted from its connection, not from its last byte.
TEST(SingleInstance, SlowAndSilentPeersDelayNobody) {
  Listener l("slow.sock");
  ASSERT_TRUE(l.primary);
  // One at a time: the listen backlog is short, and each must be in the listener's hands.
  std::vector<int> stalled;
  for (int i = 0; i < 21; ++i) {
    stalled.push_back(l.connect_raw());
    ASSERT_TRUE(l.run_until([&] { return l.clock.sleepers() == stalled.size(); })) << i;
  }
  int trickler = stalled.front();
  ASSERT_EQ(::send(trickler, "velm", 4, MSG_NOSIGNAL), 4);

  std::vector<std::string> args{"velmora-launcher", "--appli", "x"};
  auto good = launch(l.path, args);
  EXPECT_TRUE(l.run_until([&] { return !l.received.empty(); }));
  good.join();
  EXPECT_EQ(l.received, std::vector<std::vector<std::string>>{args});
  EXPECT_EQ(l.clock.now(), velmora::SteadyTime{}) << "no virtual time passed";
  for (int fd : stalled) EXPECT_FALSE(closed_by_listener(fd));

  l.clock.advance(l.io, std::chrono::milliseconds(1500));
  ASSERT_EQ(::send(trickler, "ora", 3, MSG_NOSIGNAL), 3);
  l.run_until([] { return true; });
  for (int fd : stalled) EXPECT_FALSE(closed_by_listener(fd)) << "before the deadline";
  l.clock.advance(l.io, std::chrono::milliseconds(500));
  EXPECT_TRUE(l.run_until([&] { return std::ranges::all_of(stalled, closed_by_listener); }));
  EXPECT_EQ(l.received.size(), 1u) << "a peer cut off by its deadline delivers nothing";
  for (int fd : stalled) ::close(fd);
}

// Messages that are not an argument list are dropped as soon as they are seen
// to be bad, without waiting for a deadline, and the listener goes on.
TEST(SingleInstance, BadMessagesAreDropped) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated list", std::string("velmora-launcher\0--app", 22)},
      {"more than 64 KiB", std::string(70 * 1024, 'a')},
  };
  Listener l("bad.sock");
  ASSERT_TRUE(l.primary);
  for (const auto& c : cases) {
    int fd = l.connect_raw();
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size())) << c.what;
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(l.run_until([&] { return closed_by_listener(fd); })) << c.what;
    ::close(fd);
  }
  EXPECT_EQ(l.clock.now(), velmora::SteadyTime{});
  EXPECT_TRUE(l.received.empty());
  auto good = launch(l.path, {"velmora-launcher"});
  EXPECT_TRUE(l.run_until([&] { return !l.received.empty(); }));
  good.join();
}

TEST(SingleInstance, AStaleSocketFromADeadInstanceIsTakenOver) {
  auto path = temp_socket("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto outcome = SingleInstance::acquire(path, {"velmora-launcher"});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->primary);
}

TEST(SingleInstance, TheSocketGoesWithThePrimary) {
  auto path = temp_socket("gone.sock");
  {
    auto outcome = SingleInstance::acquire(path, {"x"});
    ASSERT_TRUE(outcome && outcome->primary);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, ArgumentWireFormat) {
  std::vector<std::vector<std::string>> lists = {{}, {""}, {"a", "", "é ü"}, {"--appli", "x y"}};
  for (const auto& args : lists) EXPECT_EQ(decode_args(encode_args(args)), args);
  EXPECT_FALSE(decode_args(std::string("a\0b", 3)));
}
