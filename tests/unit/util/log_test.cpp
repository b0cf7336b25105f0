#include "util/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace velmora;

namespace {
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(Log, FilesCarryTheTargetAndStartAnewWhenFull) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  log::init_log_files(dir / "logs");
  dir /= "logs";
  log::hub()->info("session ouverte");
  // Logs name people and folders: only this user reads them.
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(dir), std::filesystem::perms::owner_all);
  EXPECT_EQ(mode(dir.parent_path()), std::filesystem::perms::owner_all);
  for (auto name : {"velmora.log", "velmora-launcher.log"})
    EXPECT_EQ(mode(dir / name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << name;
  log::main()->debug("below Info: never written");
  for (auto name : {"velmora.log", "velmora-launcher.log"}) {
    auto text = read_file(dir / name);
    EXPECT_NE(text.find("[velmora_launcher_lib::hub][info] session ouverte"), std::string::npos) << name;
    EXPECT_EQ(text.find("never written"), std::string::npos) << name;
  }

  const std::string line(200, 'x');
  for (int i = 0; i < 400; ++i) log::storage()->info("{} {}", i, line);  // ~90 KB in all
  for (auto name : {"velmora.log", "velmora-launcher.log"}) {
    auto size = std::filesystem::file_size(dir / name);
    EXPECT_LE(size, log::max_file_bytes) << name;
    auto text = read_file(dir / name);
    EXPECT_NE(text.find("399 x"), std::string::npos) << name;    // the newest record is kept
    EXPECT_EQ(text.find("session ouverte"), std::string::npos);  // the old content went
  }
  std::filesystem::remove_all(dir.parent_path());
}
