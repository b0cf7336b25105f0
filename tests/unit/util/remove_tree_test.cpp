#include "util/remove_tree.h"
#include "support/deep_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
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
  const auto removed = testing::failure_with_fd_limit([] { return testing::limit_with_spare(4); },
                                                      [&]() -> std::string {
                                                        if (auto ec = remove_tree(tree))
                                                          return "remove_tree: " + ec.message();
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
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning dossier laissé impossible à supprimer (" + why +
                                                  ") : " + tree.string() + " mis de côté sous " + aside[0].string()});
  if (immutable) make_immutable(aside[0] / "bin" / "bloque", false);
  fs::permissions(aside[0] / "bin", fs::perms::owner_all);

  fs::create_directories(tree / "x");
  EXPECT_FALSE(clear_leftover(tree));
  EXPECT_FALSE(fs::exists(tree));
}

// Runs `work` in a forked child that has a user and mount namespace of its
// own, where it may mount; "skip" when the system allows none.
std::string in_mount_namespace(const std::function<std::string()>& work) {
  const auto keep_limit = [] {
    struct rlimit current {};
    ::getrlimit(RLIMIT_NOFILE, &current);
    return current.rlim_cur;
  };
  return testing::failure_with_fd_limit(keep_limit, [&]() -> std::string {
    const auto uid = ::getuid(), gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip";
    auto write_file = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return work();
  });
}

// A leftover that is a mount point, or holds one, is refused before the
// mount is entered: its contents stay whole, and the error says why, also when
// the leftover cannot be put aside either (a mount point cannot be renamed).
TEST(RemoveTree, AMountIsRefusedBeforeItIsEntered) {
  const struct {
    const char* what;
    const char* mounted;  // below the leftover "reste"
  } cases[] = {{"the leftover itself", ""}, {"a folder inside", "a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto tree = dir.path / "reste";
    const auto mount_point = std::string(c.mounted).empty() ? tree : tree / c.mounted;
    fs::create_directories(mount_point);
    write_text(tree / "f", "x");
    const auto failure = in_mount_namespace([&]() -> std::string {
      if (::mount("velmora-test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) return "skip";
      write_text(mount_point / "monte", "à garder");
      fs::create_directories(mount_point / "sous");
      write_text(mount_point / "sous" / "f", "à garder");
      const auto removed = remove_tree(tree);
      if (removed != std::errc::device_or_resource_busy) return "remove_tree: " + removed.message();
      if (!fs::exists(mount_point / "monte") || !fs::exists(mount_point / "sous" / "f")) return "the mount was emptied";
      LogCapture log(log::main());
      if (std::string(c.mounted).empty()) {
        // Neither removed nor renamed: both errors as they were.
        if (clear_leftover(tree) != std::errc::device_or_resource_busy) return "clear_leftover";
        const std::string expected =
            "warning dossier laissé impossible à supprimer (Device or resource busy) ni à "
            "mettre de côté (Device or resource busy) : " +
            tree.string();
        if (log.lines() != std::vector<std::string>{expected})
          return "logged: " + (log.lines().empty() ? std::string() : log.lines()[0]);
      }
      ::umount(mount_point.c_str());
      return {};
    });
    if (failure == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(failure, "");
  }
}

// What clear_leftover put aside goes at the next sweep of its folder: only
// names it makes, with the caller's prefix, a bounded number per sweep; one
// that still resists stays, logged once, and takes no place in later sweeps.
TEST(ClearLeftover, PutAsideTreesGoAtTheNextSweepBounded) {
  TempDir dir;
  const std::string prefix = "velmora-launcher.";
  std::vector<fs::path> aside;
  for (std::size_t i = 0; i < put_aside_sweep_limit + 2; ++i) {
    const auto tree = dir.path / (prefix + "part.abandonne-" + std::string(11, 'a') + char('a' + i));
    fs::create_directories(tree / "bin");
    write_text(tree / "bin" / "programme", "x");
    aside.push_back(tree);
  }
  // Not put aside by the program, or not for this place: kept.
  const std::vector<std::string> kept = {"velmora-launcher", "velmora-launcher.part.abandonne-court",
                                         "velmora-launcher.part.abandonne-ABCDEFGHIJKL",
                                         "autre.part.abandonne-abcdefghijkl", "velmora-launcher.part"};
  for (const auto& name : kept) fs::create_directories(dir.path / name / "x");

  // One that resists: its folder may not lose entries.
  const auto resisting = dir.path / (prefix + "old.abandonne-0123456789ab");
  fs::create_directories(resisting / "bin");
  write_text(resisting / "bin" / "bloque", "x");
  const bool immutable = make_immutable(resisting / "bin" / "bloque", true);
  if (!immutable) fs::permissions(resisting / "bin", fs::perms::owner_read | fs::perms::owner_exec);

  auto remaining = [&] {
    std::size_t n = 0;
    for (const auto& tree : aside) n += fs::exists(tree) ? 1 : 0;
    return n;
  };
  LogCapture log(log::main());
  const std::size_t first = remove_put_aside(dir.path, prefix);
  EXPECT_GE(first, put_aside_sweep_limit - 1);
  EXPECT_LE(first, put_aside_sweep_limit);
  EXPECT_EQ(remaining(), aside.size() - first);
  EXPECT_EQ(remove_put_aside(dir.path, prefix), aside.size() - first);
  EXPECT_EQ(remaining(), 0u);
  EXPECT_EQ(remove_put_aside(dir.path, prefix), 0u);

  EXPECT_TRUE(fs::exists(resisting / "bin" / "bloque"));
  const std::string why = immutable ? "Operation not permitted" : "Permission denied";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning dossier mis de côté toujours impossible à supprimer (" +
                                                  why + ") : " + resisting.string()});
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path / name / "x")) << name;
  if (immutable) make_immutable(resisting / "bin" / "bloque", false);
  fs::permissions(resisting / "bin", fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora
