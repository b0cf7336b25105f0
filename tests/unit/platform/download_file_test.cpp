#include "platform/download_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::platform;

TEST(DownloadFile, SafeNameTable) {
  struct Case {
    std::string suggested;
    std::string expected;
  };
  const Case cases[] = {
      {"rapport.pdf", "rapport.pdf"},
      {".evil.desktop", "_evil.desktop"},
      {"../x", "_._x"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b", "a_b"},
      {"ba\x01"
       "d\n.txt\x7f",
       "bad.txt"},
      {".", "_"},
      {"..", "_."},
      {"  .bashrc  ", "_bashrc"},
      {"", "telechargement"},
      {"\x1b\x1b", "telechargement"},
      {"été.png", "été.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;

  std::string long_name = "a";
  for (int i = 0; i < 150; ++i) long_name += "é";  // 301 bytes; byte 200 is inside a character
  EXPECT_EQ(safe_download_name(long_name), long_name.substr(0, 199));
}

TEST(DownloadFile, ReservesAFreshNameExclusivelyAndNeverThroughALink) {
  auto root = std::filesystem::temp_directory_path() / ("velmora-dl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto dir = root / "Téléchargements";

  auto first = reserve_download_file(dir, "rapport.pdf");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "rapport.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder we make is the user's alone";

  // A link planted at the next name is skipped, and its target stays unmade.
  std::filesystem::create_symlink(root / "cible", dir / "rapport (1).pdf");
  auto second = reserve_download_file(dir, "rapport.pdf");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dir / "rapport (2).pdf");
  EXPECT_FALSE(std::filesystem::exists(root / "cible"));
  EXPECT_EQ(reserve_download_file(dir, "archive").value(), dir / "archive");
  EXPECT_EQ(reserve_download_file(dir, "archive").value(), dir / "archive (1)");

  { std::ofstream(root / "fichier") << "x"; }
  EXPECT_FALSE(reserve_download_file(root / "fichier" / "sous", "x")) << "a folder under a plain file";
  std::filesystem::remove_all(root);
}
