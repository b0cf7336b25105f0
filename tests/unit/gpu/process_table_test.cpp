// The /proc reader on fixture trees built in a temporary folder.
#include "gpu/detect/process_table.h"

#include "gpu/detect/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace velmora::gpu;
namespace fs = std::filesystem;

namespace {

class ProcFixture {
 public:
  ProcFixture() {
    root_ = fs::temp_directory_path() / ("velmora-proc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ProcFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  // A process folder with its stat line and, when given, an exe link (dangling
  // is fine) and a cmdline file.
  void add(const std::string& pid, const std::string& stat, const std::string& exe = "",
           const std::optional<std::string>& cmdline = std::nullopt) {
    fs::create_directories(root_ / pid);
    if (!stat.empty()) std::ofstream(root_ / pid / "stat") << stat;
    if (!exe.empty()) fs::create_symlink(exe, root_ / pid / "exe");
    if (cmdline) std::ofstream(root_ / pid / "cmdline", std::ios::binary) << *cmdline;
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string stat_line(unsigned pid, const std::string& comm, unsigned parent) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " 1 1 0 -1 4194560 0 0\n";
}

}  // namespace

TEST(ParseStat, NameBetweenFirstOpenAndLastCloseAndParentCheckedStrictly) {
  struct Case {
    std::string text;
    std::optional<StatFields> expected;
  };
  auto fields = [](std::string command, std::optional<std::uint32_t> parent) {
    return std::optional<StatFields>(StatFields{std::move(command), parent});
  };
  const std::vector<Case> cases = {
      {"123 (bash) S 1 123 123 0", fields("bash", 1)},
      {"77 (a) b) (c) R 42 77 0", fields("a) b) (c", 42)},
      {"78 (Web Content) S 9 1", fields("Web Content", 9)},
      {"79 () S 5\n", fields("", 5)},
      {"2 (kthreadd) S 0 0 0", fields("kthreadd", 0)},
      {"5 (x) S -1 0", fields("x", std::nullopt)},
      {"5 (x) S 4294967296 0", fields("x", std::nullopt)},
      {"5 (x) S 4294967295 0", fields("x", 4294967295u)},
      {"5 (x) S 12abc 0", fields("x", std::nullopt)},
      {"5 (x) S", fields("x", std::nullopt)},
      {"5 (x)", fields("x", std::nullopt)},
      {"no parentheses at all", std::nullopt},
      {"5 )x( S 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_stat(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->command, c.expected->command);
    EXPECT_EQ(got->parent, c.expected->parent);
  }
}

TEST(ReadProcessTable, NamesFromTheExecutableElseTheCommandName) {
  ProcFixture proc;
  proc.add("1", stat_line(1, "systemd", 0), "/usr/lib/systemd/systemd");
  proc.add("4242", stat_line(4242, "Game.exe", 1), "/home/u/.steam/steamapps/common/Game/Game.exe");
  proc.add("50", stat_line(50, "sshd: root (priv)", 1));  // exe unreadable: another user's process
  proc.add("51", stat_line(51, "blender", 1), "/opt/blender/blender (deleted)");
  proc.add("52", "");  // ended before its stat was read
  proc.add("self", stat_line(1, "not-a-process", 0));
  proc.add("53x", stat_line(53, "not-a-process", 0));
  std::ofstream(proc.root() / "uptime") << "1.0 2.0\n";

  auto table = read_process_table(proc.root());
  EXPECT_THAT(table, ::testing::ElementsAre(
                         ProcessEntry{1, 0, "systemd", "/usr/lib/systemd/systemd"},
                         ProcessEntry{50, 1, "sshd: root (priv)", std::nullopt},
                         ProcessEntry{51, 1, "blender", "/opt/blender/blender"},
                         ProcessEntry{4242, 1, "Game.exe", "/home/u/.steam/steamapps/common/Game/Game.exe"}));
}

TEST(ReadProcessTable, UnreadableExecutableNamedFromTheCommandLine) {
  using namespace std::string_literals;
  ProcFixture proc;
  // The kernel's name stops at 15 bytes; the command line has it whole.
  proc.add("60", stat_line(60, "DaVinci Resolve", 1), "", "/opt/resolve/bin/DaVinci Resolve Studio\0--nogui\0"s);
  proc.add("61", stat_line(61, "postgres", 1), "", "postgres: checkpointer "s);  // rewritten title
  proc.add("62", stat_line(62, "kworker/0:1", 2), "", ""s);                      // kernel thread
  proc.add("63", stat_line(63, "obs", 1), "", "obs64\0"s);
  proc.add("64", stat_line(64, "Game.exe", 1), "", "C:\\Games\\Game.exe\0-windowed\0"s);  // under Wine
  proc.add("65", stat_line(65, "zombie", 1));                                             // no cmdline at all
  proc.add("66", stat_line(66, "own", 1), "/usr/bin/own-program", "renamed\0"s);          // exe wins

  auto table = read_process_table(proc.root());
  std::vector<std::string> names;
  for (const auto& p : table) names.push_back(p.name);
  EXPECT_THAT(names, ::testing::ElementsAre("DaVinci Resolve Studio", "postgres", "kworker/0:1", "obs64", "Game.exe",
                                            "zombie", "own-program"));
  for (const auto& p : table) EXPECT_EQ(p.executable.has_value(), p.pid == 66) << p.pid;
}

TEST(ReadProcessTable, MissingRootGivesAnEmptyList) { EXPECT_TRUE(read_process_table("/nonexistent/proc").empty()); }

TEST(ReadProcessTable, OwnTreeThroughTheDetectorsProcRoot) {
  ProcFixture proc;
  proc.add("10", stat_line(10, "ollama", 1), "/home/u/.local/share/velmora/runtime/ollama/ollama");
  proc.add("9", stat_line(9, "ollama_llama_se", 10));
  proc.add("8", stat_line(8, "runner (gpu) x", 9));
  proc.add("11", stat_line(11, "bash", 1));
  auto detector = detect_gpu({.nvml_library = "/nonexistent", .proc_root = proc.root()});
  EXPECT_EQ(own_process_tree(detector, {10}), (PidSet{10, 9, 8}));
}
