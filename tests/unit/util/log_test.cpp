#include "util/log.h"
#include "util/log_sinks.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
    EXPECT_NE(text.find("399 x"), std::string::npos) << name;  // the newest record is kept
    // The run's start stays at the top, then a line says what went.
    EXPECT_TRUE(text.starts_with("[")) << name;
    EXPECT_LT(text.find("session ouverte"), text.find("] 0 x")) << name;
    EXPECT_LT(text.find("] 20 x"), text.find("journal plein : ce qui suivait le démarrage est retiré")) << name;
    EXPECT_EQ(text.find("] 200 x"), std::string::npos) << name;  // what came between went
  }

  // A flood of one record is written once, then counted; the files keep
  // their start and every other record.
  for (int i = 0; i < 5000; ++i) log::main()->warn("nouvelle fenêtre refusée depuis app-x : about:blank");
  log::hub()->info("session fermée");
  for (auto name : {"velmora.log", "velmora-launcher.log"}) {
    auto text = read_file(dir / name);
    EXPECT_NE(text.find("session ouverte"), std::string::npos) << name;
    EXPECT_NE(text.find("399 x"), std::string::npos) << name;
    const auto refused = text.find("[warning] nouvelle fenêtre refusée depuis app-x : about:blank\n");
    ASSERT_NE(refused, std::string::npos) << name;
    EXPECT_EQ(text.find("nouvelle fenêtre refusée", text.find('\n', refused)), std::string::npos) << name;
    const auto repeated = text.find("[warning] message précédent répété 4999 fois\n");
    EXPECT_LT(refused, repeated) << name;
    EXPECT_LT(repeated, text.find("session fermée")) << name;
  }
  std::filesystem::remove_all(dir.parent_path());
}

namespace {

spdlog::details::log_msg record(int seconds, const char* target, spdlog::level::level_enum level, const char* text) {
  return spdlog::details::log_msg(spdlog::log_clock::time_point(std::chrono::seconds(seconds)), {}, target, level,
                                  text);
}

}  // namespace

// Which records the collapsing sink writes, by their targets, levels, texts
// and times: only a word-for-word repeat within the window is counted.
TEST(Log, RepeatsAreCountedWithinTheirWindow) {
  using spdlog::level::info;
  using spdlog::level::warn;
  const int window = int(std::chrono::seconds(log::repeat_window).count());
  const struct {
    const char* what;
    std::vector<spdlog::details::log_msg> records;
    std::vector<std::string> written;  // as "target level text", the sink's end included
  } cases[] = {
      {"repeats, then another record",
       {record(0, "a", warn, "x"), record(1, "a", warn, "x"), record(2, "a", warn, "x"), record(3, "a", info, "y")},
       {"a warning x", "a warning message précédent répété 2 fois", "a info y"}},
      {"another target or level is another record",
       {record(0, "a", warn, "x"), record(1, "b", warn, "x"), record(2, "b", info, "x")},
       {"a warning x", "b warning x", "b info x"}},
      {"alternating records are all written",
       {record(0, "a", warn, "x"), record(1, "a", warn, "y"), record(2, "a", warn, "x")},
       {"a warning x", "a warning y", "a warning x"}},
      {"past the window the count is written and the record again",
       {record(0, "a", warn, "x"), record(1, "a", warn, "x"), record(window, "a", warn, "x"),
        record(window + 1, "a", warn, "x")},
       {"a warning x", "a warning message précédent répété 1 fois", "a warning x",
        "a warning message précédent répété 1 fois"}},
      {"a count still open is written when the sink goes",
       {record(0, "a", warn, "x"), record(1, "a", warn, "x")},
       {"a warning x", "a warning message précédent répété 1 fois"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    out->set_pattern("%n %l %v");
    {
      log::RepeatCollapsingSink sink;
      sink.add_sink(out);
      for (const auto& r : c.records) sink.log(r);
    }
    auto written = out->last_formatted();
    for (auto& line : written) line.pop_back();
    EXPECT_EQ(written, c.written);
  }
}
