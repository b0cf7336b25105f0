#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace velmora::platform;

TEST(Autostart, ExecArgumentQuotingTable) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/velmora-launcher", R"("/usr/bin/velmora-launcher")"},
      {"/opt/Mes Programmes/v", R"("/opt/Mes Programmes/v")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/v", R"("/100%%/v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.in), c.out) << c.in;
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-autostart-" + std::to_string(::getpid())) / "autostart";
  std::filesystem::remove_all(dir.parent_path());
  Autostart a(dir, "cloud.velmora.launcher", "Velmora", "/opt/velmora/velmora-launcher");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  EXPECT_EQ(a.entry_path(), dir / "cloud.velmora.launcher.desktop");
  std::ifstream in(a.entry_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"/opt/velmora/velmora-launcher\" --cache\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(a.disable());
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  std::filesystem::remove_all(dir.parent_path());
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError) {
  auto blocker = std::filesystem::temp_directory_path() / ("velmora-autostart-file-" + std::to_string(::getpid()));
  std::ofstream(blocker) << "x";
  Autostart a(blocker / "autostart", "id", "Velmora", "/v");
  auto enabled = a.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find(blocker.string()), std::string::npos) << enabled.error();
  std::filesystem::remove(blocker);
}
