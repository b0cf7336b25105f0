// Unpacking into the services' places: what an interrupted or failed
// unpacking leaves is never taken for an installation.
#include "gpu/runtime/runtime.h"
#include "support/deep_tree.h"
#include "support/fixture_archive.h"

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::gpu::runtime {
namespace {

namespace fs = std::filesystem;
using testing::make_archive;

class PlaceTest : public ::testing::Test {
 protected:
  PlaceTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root =
        fs::temp_directory_path() / (std::string("velmora-place-") + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~PlaceTest() override { fs::remove_all(root); }
  fs::path root;
  // The host's disk must not decide.
  const FreeSpaceQuery room = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); };
  const unpack::InodeQuery inodes = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); };
};

// A tree without the installed test, and an exception on the unpacking
// thread: nothing reaches the service's folder and no staging folder stays.
TEST_F(PlaceTest, WhatFailsLeavesNothingBehind) {
  const auto layout = windows_layout(Releases{});
  const fs::path local = root / "local";
  const fs::path archive = root / "ollama-windows-amd64.zip";

  make_archive(archive, "zip", "", {{"lib/ollama/ggml.dll", "dll"}, {"autre.exe", "MZ", 0755}});
  auto incomplete = unpack_into_place(archive, layout.llm, local, room, inodes);
  ASSERT_TRUE(incomplete) << incomplete.error().text;
  EXPECT_FALSE(*incomplete);
  EXPECT_FALSE(fs::exists(local / "runtime/ollama"));
  EXPECT_FALSE(fs::exists(local / "runtime/ollama.part"));

  make_archive(archive, "zip", "", {{"ollama.exe", "MZ", 0755}, {"lib/ollama/ggml.dll", "dll"}});
  auto thrown = unpack_into_place(archive, layout.llm, local, room, inodes,
                                  [](std::uint64_t, std::uint64_t) { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown);
  EXPECT_FALSE(thrown.error().bad_data);
  EXPECT_EQ(thrown.error().text, "mémoire insuffisante pour décompresser l'archive");
  EXPECT_FALSE(fs::exists(local / "runtime/ollama"));
  EXPECT_FALSE(fs::exists(local / "runtime/ollama.part"));
}

// The unpacking process dies half-way: what it wrote is not an installation,
// and the next run clears it and installs.
TEST_F(PlaceTest, InterruptedUnpackingIsNotCountedAsInstalled) {
  const auto layout = windows_layout(Releases{});
  const fs::path local = root / "local";
  const fs::path archive = root / "ollama-windows-amd64.zip";
  // The installed test's file comes first: written at once in place, it would
  // make the half-done installation look complete.
  make_archive(archive, "zip", "", {{"ollama.exe", "MZ", 0755}, {"lib/ollama/big.bin", std::string(8u << 20, 'p')}},
               "zip:compression=store");

  // The host's disk must not decide: a refusal for room would never reach the observer.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool told = false;
    (void)unpack_into_place(archive, layout.llm, local, room, inodes, [&](std::uint64_t, std::uint64_t) {
      if (told) return;
      told = true;
      (void)::write(ready[1], "x", 1);
      ::pause();  // killed here, in the middle of the archive
    });
    ::_exit(0);
  }
  ::close(ready[1]);  // a child that ends without progress gives end-of-file, not a hang
  char byte = 0;
  const auto got = ::read(ready[0], &byte, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "the unpacking ended before its first progress";

  EXPECT_TRUE(fs::exists(local / "runtime/ollama.part/ollama.exe"));
  EXPECT_FALSE(runtime_installed(local, layout, "llm"));

  auto placed = unpack_into_place(archive, layout.llm, local, room, inodes);
  ASSERT_TRUE(placed) << placed.error().text;
  EXPECT_TRUE(*placed);
  EXPECT_TRUE(runtime_installed(local, layout, "llm"));
  EXPECT_FALSE(fs::exists(local / "runtime/ollama.part"));
  EXPECT_EQ(fs::file_size(local / "runtime/ollama/lib/ollama/big.bin"), 8u << 20);
}

// A staging folder deeper than the usual descriptor limit, left by an older
// build or another tool, and as deep a tree where an entry goes: under that
// limit the next installation still clears both and succeeds. What earlier
// attempts could only put aside goes too; a folder of the service that merely
// looks alike stays.
TEST_F(PlaceTest, ADeepLeftoverDoesNotBlockTheNextInstallation) {
  const auto layout = windows_layout(Releases{});
  const fs::path local = root / "local";
  const fs::path archive = root / "ollama-windows-amd64.zip";
  make_archive(archive, "zip", "", {{"ollama.exe", "MZ", 0755}, {"lib/ollama/ggml.dll", "dll"}});
  testing::make_deep_tree(local / "runtime/ollama.part");
  testing::make_deep_tree(local / "runtime/ollama/lib");
  const std::vector<fs::path> aside = {local / "runtime/ollama.part.abandonne-0123456789ab",
                                       local / "runtime/ollama/lib.abandonne-abcdefghijkl"};
  for (const auto& tree : aside) testing::make_deep_tree(tree, 10);
  fs::create_directories(local / "runtime/modeles.abandonne-x");

  const auto failure = testing::failure_with_fd_limit(1024, [&]() -> std::string {
    auto placed = unpack_into_place(archive, layout.llm, local, room, inodes);
    if (!placed) return placed.error().text;
    if (!*placed) return "rien d'installé";
    return {};
  });
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(runtime_installed(local, layout, "llm"));
  EXPECT_FALSE(fs::exists(local / "runtime/ollama.part"));
  EXPECT_TRUE(fs::exists(local / "runtime/ollama/lib/ollama/ggml.dll"));
  EXPECT_FALSE(fs::exists(local / "runtime/ollama/lib/a"));
  for (const auto& tree : aside) EXPECT_FALSE(fs::exists(tree)) << tree;
  EXPECT_TRUE(fs::exists(local / "runtime/modeles.abandonne-x"));
}

}  // namespace
}  // namespace velmora::gpu::runtime
