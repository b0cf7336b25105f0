#include "util/remove_tree.h"
#include "support/deep_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A tree past the usual limit of 1,024 descriptors, with a link out of it at
// the bottom: fs::remove_all fails there ("Too many open files"), the removal
// keeps a few descriptors whatever the depth and never follows the link.
TEST(RemoveTree, ADeepTreeGoesWithAFewDescriptorsAndItsLinksOnly) {
  TempDir dir;
  const auto tree = dir.path / "runtime" / "ollama.part";
  const auto outside = dir.path / "dehors";
  fs::create_directories(outside);
  write_text(outside / "garde", "à garder");
  testing::make_deep_tree(tree);
  std::string bottom = tree.string();
  for (int level = 0; level < testing::deep_levels; ++level) bottom += "/a";
  fs::create_directory_symlink(outside, bottom + "/lien");
  const auto failure = testing::failure_with_fd_limit(1024, [&]() -> std::string {
    std::error_code ec;
    fs::remove_all(tree, ec);
    if (ec != std::errc::too_many_files_open) return "fs::remove_all: " + ec.message();
    return {};
  });
  ASSERT_EQ(failure, "");
  // It holds at most four at once whatever the depth: the limit, counted in
  // the child, leaves just that many free.
  const auto removed = testing::failure_with_fd_limit([] { return testing::limit_with_spare(4); }, [&]() -> std::string {
    if (auto ec = remove_tree(tree)) return "remove_tree: " + ec.message();
    return {};
  });
  EXPECT_EQ(removed, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(dir.path / "runtime"));
  std::string kept;
  std::getline(std::ifstream(outside / "garde"), kept);
  EXPECT_EQ(kept, "à garder");
}

// What the path names itself: a missing path is done; a file or a link is
// removed, never what a link points to; a wide tree goes whole.
TEST(RemoveTree, WhatThePathNames) {
  TempDir dir;
  const auto target = dir.path / "cible";
  fs::create_directories(target / "sous");
  write_text(target / "sous" / "f", "x");
  fs::create_symlink(target, dir.path / "lien");
  write_text(dir.path / "fichier", "x");
  const auto wide = dir.path / "large";
  for (int i = 0; i < 50; ++i) {
    fs::create_directories(wide / std::to_string(i) / "b" / "c");
    write_text(wide / std::to_string(i) / "b" / "f", "x");
    fs::create_directory(wide / std::to_string(i) / "vide");
    fs::create_symlink("../..", wide / std::to_string(i) / "b" / "haut");
  }
  for (const char* name : {"absent", "lien", "fichier", "large"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(remove_tree(dir.path / name));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / name)));
  }
  EXPECT_TRUE(fs::exists(target / "sous" / "f"));
}

// Makes `file` impossible to remove, even for root (immutable); false when the
// file system or the user's rights refuse.
bool make_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A leftover that cannot be removed is put aside under a new name, logged, so
// that its place is free; one that can is simply gone.
TEST(ClearLeftover, AnUnremovableTreeIsPutAsideAndLogged) {
  TempDir dir;
  const auto tree = dir.path / "velmora-launcher.part";
  fs::create_directories(tree / "bin");
  write_text(tree / "bin" / "bloque", "x");
  const bool immutable = make_immutable(tree / "bin" / "bloque", true);
  if (!immutable) fs::permissions(tree / "bin", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log(log::main());
  EXPECT_FALSE(clear_leftover(tree));
  EXPECT_FALSE(fs::exists(tree));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path)) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("velmora-launcher.part.abandonne-"));
  EXPECT_TRUE(fs::exists(aside[0] / "bin" / "bloque"));
  const std::string why = immutable ? "Operation not permitted" : "Permission denied";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning dossier laissé impossible à supprimer (" + why + ") : " +
                                                  tree.string() + " mis de côté sous " + aside[0].string()});
  if (immutable) make_immutable(aside[0] / "bin" / "bloque", false);
  fs::permissions(aside[0] / "bin", fs::perms::owner_all);

  fs::create_directories(tree / "x");
  EXPECT_FALSE(clear_leftover(tree));
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace velmora
