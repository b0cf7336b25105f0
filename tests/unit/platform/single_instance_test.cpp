#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

}  // namespace

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto path = temp_socket("a.sock");
  auto first = SingleInstance::acquire(path, {"velmora-launcher", "--cache"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user may reach the socket";

  // The second launch blocks until the first has read its arguments, as a
  // separate process would.
  std::vector<std::string> received;
  std::thread second([&] {
    auto outcome = SingleInstance::acquire(path, {"velmora-launcher", "--appli", "Mon Appli", ""});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->primary);
  });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.empty() && std::chrono::steady_clock::now() < give_up) {
    first->primary->accept_pending([&](std::vector<std::string> args) { received = std::move(args); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  second.join();
  EXPECT_EQ(received, (std::vector<std::string>{"velmora-launcher", "--appli", "Mon Appli", ""}));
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
