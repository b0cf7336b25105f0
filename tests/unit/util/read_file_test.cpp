#include "util/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

using namespace velmora;
using velmora::testing::TempDir;
using velmora::testing::write_text;
namespace fs = std::filesystem;

namespace {

// A name that opens but fails at the first read (a directory, or a process's
// entry that ended meanwhile) is unreadable, never an exception.
TEST(ReadFile, WholeContentsOrNoneWithoutThrowing) {
  TempDir dir;
  std::string large(100'003, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  write_text(dir.path / "grand", large);
  write_text(dir.path / "vide", "");
  struct Case {
    const char* what;
    fs::path path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a file larger than one read", dir.path / "grand", large},
      {"an empty file", dir.path / "vide", std::string()},
      {"a directory", dir.path, std::nullopt},
      {"a missing file", dir.path / "absent", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_text(c.path), c.expected) << c.what;
    const auto bytes = read_file_bytes(c.path);
    ASSERT_EQ(bytes.has_value(), c.expected.has_value()) << c.what;
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.expected) << c.what;
    }
  }
}

// The kernel's files say size 0 and still have contents.
TEST(ReadFile, KernelFilesOfSizeZeroAreReadInFull) {
  const auto stat = read_file_text("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
  EXPECT_EQ(stat->back(), '\n');
}

}  // namespace
