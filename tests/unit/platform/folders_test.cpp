// The desktop folder as `xdg-user-dir DESKTOP` reads it from user-dirs.dirs.
#include "platform/folders.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Points HOME and XDG_CONFIG_HOME at a fresh folder for one test, then puts them back.
class Environment {
 public:
  explicit Environment(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unset, the desktop is "$HOME/Desktop" when it exists; the home folder itself
// is never one, and no folder is created.
TEST(Folders, TheDesktopFolderOfUserDirs) {
  struct Case {
    const char* what;
    std::optional<std::string> line;      // none: no user-dirs.dirs
    bool with_desktop;                    // "$HOME/Desktop" exists
    std::optional<std::string> expected;  // below home
  };
  const Case cases[] = {
      {"no file, ~/Desktop exists", std::nullopt, true, "Desktop"},
      {"no file, no ~/Desktop", std::nullopt, false, std::nullopt},
      {"no desktop line, ~/Desktop exists", "XDG_MUSIC_DIR=\"$HOME/Musique\"", true, "Desktop"},
      {"commented out, ~/Desktop exists", "# XDG_DESKTOP_DIR=\"$HOME/Bureau\"", true, "Desktop"},
      {"commented out, no ~/Desktop", "# XDG_DESKTOP_DIR=\"$HOME/Bureau\"", false, std::nullopt},
      {"set below home", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"", true, "Bureau"},
      {"set, without ~/Desktop", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"", false, "Bureau"},
      {"with a space and an escaped quote", "  XDG_DESKTOP_DIR=\"$HOME/Mon \\\"bureau\\\"\"", false, "Mon \"bureau\""},
      {"set to $HOME/: no desktop", "XDG_DESKTOP_DIR=\"$HOME/\"", true, std::nullopt},
      {"set to $HOME: no desktop", "XDG_DESKTOP_DIR=\"$HOME\"", true, std::nullopt},
      {"set to the home folder's absolute path", "XDG_DESKTOP_DIR=\"<home>\"", true, std::nullopt},
      {"set to a folder that does not exist", "XDG_DESKTOP_DIR=\"$HOME/Absent\"", true, std::nullopt},
      {"a relative value", "XDG_DESKTOP_DIR=\"Bureau\"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    Environment env(home.path);
    fs::create_directories(home.path / ".config");
    fs::create_directories(home.path / "Bureau");
    fs::create_directories(home.path / "Mon \"bureau\"");
    if (c.with_desktop) fs::create_directories(home.path / "Desktop");
    if (c.line) {
      std::string line = *c.line;
      if (auto at = line.find("<home>"); at != std::string::npos) line.replace(at, 6, home.path.string());
      std::ofstream(home.path / ".config" / "user-dirs.dirs") << "# commentaire\n" << line << "\n";
    }
    std::set<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(home.path)) before.insert(e.path());

    auto found = user_desktop_dir();
    if (c.expected)
      EXPECT_EQ(found, home.path / *c.expected) << c.what;
    else
      EXPECT_FALSE(found) << c.what << ": " << found.value_or("");
    std::set<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(home.path)) after.insert(e.path());
    EXPECT_EQ(after, before) << c.what << ": nothing is created";
  }
}

}  // namespace
}  // namespace velmora::platform
