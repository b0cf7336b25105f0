// The desktop folder as `xdg-user-dir DESKTOP` reads it from user-dirs.dirs.
#include "platform/folders.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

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

TEST(Folders, TheDesktopFolderOfUserDirs) {
  struct Case {
    const char* what;
    std::optional<std::string> line;      // none: no user-dirs.dirs
    std::optional<std::string> expected;  // below home; "/" prefix: absolute
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"below home", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"", "Bureau"},
      {"with a space and an escaped quote", "  XDG_DESKTOP_DIR=\"$HOME/Mon \\\"bureau\\\"\"", "Mon \"bureau\""},
      {"the home folder itself: no desktop", "XDG_DESKTOP_DIR=\"$HOME/\"", std::nullopt},
      {"a folder that does not exist", "XDG_DESKTOP_DIR=\"$HOME/Absent\"", std::nullopt},
      {"a relative value", "XDG_DESKTOP_DIR=\"Bureau\"", std::nullopt},
      {"commented out", "# XDG_DESKTOP_DIR=\"$HOME/Bureau\"", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    Environment env(home.path);
    fs::create_directories(home.path / ".config");
    fs::create_directories(home.path / "Bureau");
    fs::create_directories(home.path / "Mon \"bureau\"");
    if (c.line) std::ofstream(home.path / ".config" / "user-dirs.dirs") << "# commentaire\n" << *c.line << "\n";
    auto found = user_desktop_dir();
    if (c.expected)
      EXPECT_EQ(found, home.path / *c.expected) << c.what;
    else
      EXPECT_FALSE(found) << c.what << ": " << found.value_or("");
  }
}

}  // namespace
}  // namespace velmora::platform
