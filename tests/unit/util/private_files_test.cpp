#include "util/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"

using namespace velmora;
using velmora::testing::read_text;
using velmora::testing::TempDir;
using velmora::testing::write_text;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode;
}

// What stands at the name before the write: nothing, an old file, a link to
// another file (which must keep its content), a dangling link.
TEST(WriteNewSyncedFile, TakesTheNameWhateverHeldItAndWritesNoFurther) {
  TempDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  struct Case {
    const char* what;
    void (*place)(const fs::path& name, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"an old file", [](const fs::path& name, const fs::path&) { write_text(name, "ancien contenu plus long"); }},
      {"a link to a file", [](const fs::path& name, const fs::path& to) { fs::create_symlink(to, name); }},
      {"a dangling link", [](const fs::path& name, const fs::path&) { fs::create_symlink("/nonexistent", name); }},
  };
  const std::string big(3 << 20, 'x');  // more than one write may take into a pipe or a page cache batch
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(elsewhere, "cible");
    const fs::path name = dir.path / "fichier.tmp";
    c.place(name, elsewhere);
    ASSERT_EQ(write_new_synced_file(name, big), 0);
    EXPECT_TRUE(S_ISREG(mode_of(name)));
    EXPECT_EQ(mode_of(name) & 0777, 0600u);
    EXPECT_EQ(read_text(name), big);
    EXPECT_EQ(read_text(elsewhere), "cible");
    fs::remove(name);
  }
}

TEST(WriteNewSyncedFile, ReportsTheSystemsError) {
  TempDir dir;
  EXPECT_EQ(write_new_synced_file(dir.path / "absent" / "f", "x"), ENOENT);
  EXPECT_EQ(write_new_synced_file(dir.path, "x"), EISDIR);
}

TEST(WriteAll, WritesEverythingAndReportsAClosedEnd) {
  // SIGPIPE ignored, so that a closed end shows as the error it is.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(100'000, 'y');  // more than the pipe holds: written in parts
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read_back.append(buffer, std::size_t(n));
  });
  EXPECT_EQ(write_all(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(read_back, text);
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(write_all(fds[1], "perdu"), EPIPE);
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
}

}  // namespace
