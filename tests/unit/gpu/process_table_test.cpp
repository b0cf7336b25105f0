// The /proc reader on fixture trees built in a temporary folder.
#include "gpu/detect/process_table.h"

#include "gpu/detect/detect.h"
#include "gpu/rules.h"
#include "velmora/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

using namespace velmora::gpu;
namespace fs = std::filesystem;

namespace {

// Builds a fake /proc under the temporary directory: each instance owns one folder, which add
// fills and which is removed with all its contents when the instance ends.
class ProcFixture {
 public:
  ProcFixture() {
    // The pid and the test name make the folder unique, so concurrent runs and different tests in
    // one run never share a tree.
    root_ = fs::temp_directory_path() / ("velmora-proc-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run left under the same name before the folder is created.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~ProcFixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing from the destructor.
    fs::remove_all(root_, ec);
  }
  // Copying is deleted so two instances never own and remove the same folder.
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  // A process folder with its stat line and, when given, an exe link (dangling
  // is fine) and a cmdline file.
  void add(const std::string& pid, const std::string& stat, const std::string& exe = "",
           const std::optional<std::string>& cmdline = std::nullopt) {
    fs::create_directories(root_ / pid);
    // An empty stat writes no stat file, as for a process that ended while it was being read.
    if (!stat.empty()) std::ofstream(root_ / pid / "stat") << stat;
    // The link text is stored as given; its target need not exist.
    if (!exe.empty()) fs::create_symlink(exe, root_ / pid / "exe");
    // Binary mode keeps the NUL bytes that separate command-line arguments.
    if (cmdline) std::ofstream(root_ / pid / "cmdline", std::ios::binary) << *cmdline;
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Builds a stat line in the kernel's field order: pid, command name in parentheses, state, then
// parent id.
std::string stat_line(unsigned pid, const std::string& comm, unsigned parent) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " 1 1 0 -1 4194560 0 0\n";
}

}  // namespace

TEST(ParseStat, NameBetweenFirstOpenAndLastCloseAndParentCheckedStrictly) {
  struct Case {
    std::string text;
    std::optional<StatFields> expected;
  };
  // Shorthand for a successful parse with this command and parent.
  auto fields = [](std::string command, std::optional<std::uint32_t> parent) {
    return std::optional<StatFields>(StatFields{std::move(command), parent});
  };
  // The name runs from the first '(' to the last ')', so '77 (a) b) (c) R 42' gives 'a) b) (c'.
  // The parent must be a whole decimal that fits in 32 bits: -1, 4294967296 and 12abc give no
  // parent, and so does a missing field, while the name is still kept. Without a '(' before a ')',
  // nothing parses.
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
    // Stops the case when only one side has a value, before expected is dereferenced; when both
    // are empty there is nothing more to compare.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->command, c.expected->command);
    EXPECT_EQ(got->parent, c.expected->parent);
  }
}

// A process is named by its executable's file name, with the ' (deleted)' suffix stripped from the
// path, or else by its command name. Folders whose names are not all digits, a folder without stat
// and plain files are skipped, and the entries come out in ascending pid order.
TEST(ReadProcessTable, NamesFromTheExecutableElseTheCommandName) {
  ProcFixture proc;
  proc.add("1", stat_line(1, "systemd", 0), "/usr/lib/systemd/systemd");
  proc.add("4242", stat_line(4242, "Game.exe", 1), "/home/u/.steam/steamapps/common/Game/Game.exe");
  proc.add("50", stat_line(50, "sshd: root (priv)", 1));  // exe unreadable: another user's process
  proc.add("51", stat_line(51, "blender", 1), "/opt/blender/blender (deleted)");
  proc.add("52", "");  // ended before its stat was read
  // A valid stat in a folder whose name is not a number still gives no entry.
  proc.add("self", stat_line(1, "not-a-process", 0));
  proc.add("53x", stat_line(53, "not-a-process", 0));
  // A plain file at the root is not a process folder and must be ignored.
  std::ofstream(proc.root() / "uptime") << "1.0 2.0\n";

  auto table = read_process_table(proc.root());
  EXPECT_THAT(table, ::testing::ElementsAre(
                         ProcessEntry{1, 0, "systemd", "/usr/lib/systemd/systemd"},
                         ProcessEntry{50, 1, "sshd: root (priv)", std::nullopt},
                         ProcessEntry{51, 1, "blender", "/opt/blender/blender"},
                         ProcessEntry{4242, 1, "Game.exe", "/home/u/.steam/steamapps/common/Game/Game.exe"}));
}

// With no exe link, the name is the file name of the first command-line argument, split on '/' or
// '\\'; an empty or missing command line falls back to the command name.
TEST(ReadProcessTable, UnreadableExecutableNamedFromTheCommandLine) {
  using namespace std::string_literals;
  ProcFixture proc;
  // The kernel's name stops at 15 bytes; the command line has it whole.
  proc.add("60", stat_line(60, "DaVinci Resolve", 1), "", "/opt/resolve/bin/DaVinci Resolve Studio\0--nogui\0"s);
  // The title holds no NUL, and the name expected is 'postgres', not the whole title.
  proc.add("61", stat_line(61, "postgres", 1), "", "postgres: checkpointer "s);  // rewritten title
  proc.add("62", stat_line(62, "kworker/0:1", 2), "", ""s);                      // kernel thread
  proc.add("63", stat_line(63, "obs", 1), "", "obs64\0"s);
  // A Windows path splits on backslashes, giving Game.exe.
  proc.add("64", stat_line(64, "Game.exe", 1), "", "C:\\Games\\Game.exe\0-windowed\0"s);  // under Wine
  proc.add("65", stat_line(65, "zombie", 1));                                             // no cmdline at all
  // A readable exe link takes precedence over the command line, giving own-program.
  proc.add("66", stat_line(66, "own", 1), "/usr/bin/own-program", "renamed\0"s);          // exe wins

  auto table = read_process_table(proc.root());
  std::vector<std::string> names;
  for (const auto& p : table) names.push_back(p.name);
  // Names come in ascending pid order, 60 to 66.
  EXPECT_THAT(names, ::testing::ElementsAre("DaVinci Resolve Studio", "postgres", "kworker/0:1", "obs64", "Game.exe",
                                            "zombie", "own-program"));
  // Only pid 66 has an exe link; a name taken from a command line never sets the executable path.
  for (const auto& p : table) EXPECT_EQ(p.executable.has_value(), p.pid == 66) << p.pid;
}

// A missing root is not an error: the reader simply returns no entries.
TEST(ReadProcessTable, MissingRootGivesAnEmptyList) { EXPECT_TRUE(read_process_table("/nonexistent/proc").empty()); }

// With proc_root set and no lister, the detector reads this fixture tree: 10 → 9 → 8 by parent
// ids, while 11 is a child of 1 and stays out. The parentheses in pid 8's command name check that
// its parent is still found.
TEST(ReadProcessTable, OwnTreeThroughTheDetectorsProcRoot) {
  ProcFixture proc;
  proc.add("10", stat_line(10, "ollama", 1), "/home/u/.local/share/velmora/runtime/ollama/ollama");
  proc.add("9", stat_line(9, "ollama_llama_se", 10));
  proc.add("8", stat_line(8, "runner (gpu) x", 9));
  proc.add("11", stat_line(11, "bash", 1));
  auto detector = detect_gpu({.nvml_library = "/nonexistent", .proc_root = proc.root()});
  EXPECT_EQ(own_process_tree(detector, {10}), (PidSet{10, 9, 8}));
}

namespace {

const fs::path wine_fixtures = fs::path(velmora::config::source_dir) / "tests/fixtures/wine";

// Reads a recorded file whole, in binary, so NUL separators survive.
std::string read_fixture(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recorded process as /proc shows it, under `proc`: its files, its exe and
// cwd links, and a root through which it sees `view`.
void place_recorded(const fs::path& recorded, const fs::path& proc, const fs::path& view,
                    const std::map<std::string, std::string>& changes) {
  // A file named in changes replaces the recording's version; any other file is read from the
  // recording.
  auto content = [&](const std::string& file) {
    auto changed = changes.find(file);
    return changed != changes.end() ? changed->second : read_fixture(recorded / file);
  };
  const auto stat = content("stat");
  // The pid folder is named after the stat line's first field, up to the first space.
  const auto dir = proc / stat.substr(0, stat.find(' '));
  fs::create_directories(dir);
  // Written as bytes, so the NUL separators in cmdline and environ are kept.
  for (const char* file : {"stat", "cmdline", "environ"}) std::ofstream(dir / file, std::ios::binary) << content(file);
  // exe.link and cwd.link hold the targets of the links, not file contents.
  fs::create_symlink(content("exe.link"), dir / "exe");
  fs::create_symlink(content("cwd.link"), dir / "cwd");
  // The root link points at view, so a path resolved through this process's root ends up inside
  // the fixture view and not on the real system.
  fs::create_directory_symlink(view, dir / "root");
}

}  // namespace

// Windows programs under Wine, recorded from real processes (see
// tests/fixtures/wine/README): each is named after its program and found where
// it lies, and the sharing rules judge it with the default settings. Rows with
// changes show what the recordings do not: other drives, a program that
// renamed itself, a loader caught before it rewrote its command line.
TEST(ReadProcessTable, WineProgramsNamedFromTheirCommandLine) {
  using namespace std::string_literals;
  // Where the recorded program lies, which the reader has to rebuild from the prefix and the
  // Windows path.
  const std::string witcher = "/home/alice/Games/witcher3/drive_c/Program Files/The Witcher 3/bin/x64/witcher3.exe";
  const std::string steam = "/home/alice/.local/share/Steam/steamapps";
  const std::string hades = steam + "/common/Hades/x64/Hades.exe";
  // The game's prefix; the 'another drive' rows add a drive link under its dosdevices folder.
  const std::string pfx = steam + "/compatdata/1145360/pfx";
  const std::string after_effects =
      "/home/alice/.wine/drive_c/Program Files/Adobe/Adobe After Effects 2024/Support Files/AfterFX.exe";
  // One recording is run through the reader and then the rules: program and executable describe
  // the expected entry, and reason is the pause given with default settings.
  struct Case {
    const char* name;
    const char* fixture;
    std::string program;
    std::optional<std::string> executable;
    std::optional<std::string> reason;
    std::map<std::string, std::string> changes = {};
    std::vector<std::string> files = {};            // regular files in the process's view
    std::map<std::string, std::string> links = {};  // links in the process's view
  };
  // Rows with no changes, files or links use the recording exactly as it is.
  const std::vector<Case> cases = {
      {"plain Wine, C: in a ~/Games prefix", "plain-games-prefix", "witcher3.exe", witcher,
       "jeu en cours : witcher3.exe"},
      {"the prefix's own drive links",
       "plain-games-prefix",
       "witcher3.exe",
       witcher,
       "jeu en cours : witcher3.exe",
       {},
       {},
       {{"/home/alice/Games/witcher3/dosdevices/c:", "../drive_c"}, {"/home/alice/Games/witcher3/dosdevices/z:", "/"}}},
      {"plain Wine, program named relative to its folder",
       "plain-games-prefix-relative",
       "witcher3.exe",
       witcher,
       "jeu en cours : witcher3.exe",
       {},
       {witcher}},
      {"relative program not in its folder: name only", "plain-games-prefix-relative", "witcher3.exe", std::nullopt,
       std::nullopt},
      {"Proton game, Z: path into steamapps/common", "proton-steamapps-common", "Hades.exe", hades,
       "jeu en cours : Hades.exe"},
      {"Proton's steam.exe beside it, though its loader lies in steamapps/common", "proton-steam-stub", "steam.exe",
       pfx + "/drive_c/windows/system32/steam.exe", std::nullopt},
      {"Proton's preloader",
       "proton-steamapps-common",
       "Hades.exe",
       hades,
       "jeu en cours : Hades.exe",
       {{"exe.link", steam + "/common/Proton 8.0/files/bin/wine64-preloader"}}},
      {"Lutris runner given the program's Unix path", "lutris-runner", "Game.exe",
       "/home/alice/Games/diablo-ii/drive_c/Program Files (x86)/Diablo II/Game.exe", "jeu en cours : Game.exe"},
      {"listed program in the default prefix", "listed-default-prefix", "AfterFX.exe", after_effects,
       "AfterFX.exe est ouvert"},
      {"Wine's own service in a game's prefix", "wine-services", "services.exe",
       "/home/alice/Games/witcher3/drive_c/windows/system32/services.exe", std::nullopt},
      {"another drive through the prefix's link",
       "proton-steamapps-common",
       "Hades.exe",
       "/mnt/games/SteamLibrary/steamapps/common/Hades/x64/Hades.exe",
       "jeu en cours : Hades.exe",
       {{"cmdline", "D:\\SteamLibrary\\steamapps\\common\\Hades\\x64\\Hades.exe\0-vulkan\0"s}},
       {},
       {{pfx + "/dosdevices/d:", "/mnt/games"}}},
      {"another drive without a link: name only",
       "proton-steamapps-common",
       "Hades.exe",
       std::nullopt,
       std::nullopt,
       {{"cmdline", "D:\\SteamLibrary\\steamapps\\common\\Hades\\x64\\Hades.exe\0-vulkan\0"s}}},
      {"no prefix known: C: is not told, the name still is",
       "listed-default-prefix",
       "AfterFX.exe",
       std::nullopt,
       "AfterFX.exe est ouvert",
       {{"environ", ""}}},
      {"a command line rewritten by the program: the kernel's name alone",
       "lutris-runner",
       "Launcher.exe",
       std::nullopt,
       std::nullopt,
       {{"stat", "25902 (Launcher.exe) S 1 25902 25902 0"}}},
      {"the loader before it rewrote its command line",
       "listed-default-prefix",
       "AfterFX.exe",
       after_effects,
       "AfterFX.exe est ouvert",
       {{"stat", "20268 (wine64) S 20266 20268 20268 0"},
        {"cmdline",
         "/usr/lib/wine/wine64\0C:\\Program Files\\Adobe\\Adobe After Effects 2024\\Support "
         "Files\\AfterFX.exe\0-noui\0"s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcFixture proc;
    // The view sits beside the proc root rather than inside it, so the reader never walks into it;
    // because it lies outside the fixture's folder, it is removed by hand at the end of each case.
    const auto view = proc.root().parent_path() / (proc.root().filename().string() + "-view");
    fs::create_directories(view);
    for (const auto& file : c.files) {
      fs::create_directories((view / fs::path(file).relative_path()).parent_path());
      // Only the file's existence matters to these rows; its content is the two-byte start of a
      // Windows executable.
      std::ofstream(view / fs::path(file).relative_path()) << "MZ";
    }
    for (const auto& [link, target] : c.links) {
      fs::create_directories((view / fs::path(link).relative_path()).parent_path());
      // Links keep their targets as written, relative ones like ../drive_c included.
      fs::create_symlink(target, view / fs::path(link).relative_path());
    }
    place_recorded(wine_fixtures / c.fixture, proc.root(), view, c.changes);

    auto table = read_process_table(proc.root());
    // Each recording holds one process, so exactly one entry must come back.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].name, c.program);
    EXPECT_EQ(table[0].executable, c.executable);
    // The lister returns the table just read, so the rules judge the very entry the reader built.
    auto detector = detect_gpu({.nvml_library = "/nonexistent", .list_processes = [&] { return table; }});
    // Default settings, no own process, no card sample, nothing in flight and a default system
    // state leave the decision to the programs and games rule.
    EXPECT_EQ(pause_reason(detector, velmora::GpuSettings{}, {}, std::nullopt, false, {}), c.reason);
    // Removes the view, which the fixture does not own.
    fs::remove_all(view);
  }
}
