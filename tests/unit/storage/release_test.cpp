#include "fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;

namespace {

const std::string sample_hash = std::string(64, 'c');

// Sets or clears the immutable attribute, which even root cannot unlink through.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class StorageReleaseTest : public StorageTest {
 protected:
  Status release() { return run(liberer_sauvegarde(*storage)); }
  StorageSettings saved() { return host.saved; }
  void fill_store() {
    write_file(store() / "r" / "data" / sample_hash, "12345");
    write_file(store() / "r" / "config" / "config", "c");
    storage->counters.replace(6, 2);
  }
};

TEST_F(StorageReleaseTest, RemovesTheStoreZeroesAndReportsTheEmptyStore) {
  set_storage(true, "  " + chosen().string() + " ", 42);
  fill_store();
  write_file(chosen() / "mes-photos.jpg", "untouched");
  ASSERT_TRUE(release());
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(read_file(chosen() / "mes-photos.jpg"), "untouched");
  EXPECT_EQ(storage->counters.used(), 0u);
  EXPECT_EQ(storage->counters.count(), 0u);
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"storage", "inventory"}));
  EXPECT_EQ(dump_compact(messages[0]),
            R"({"count":0,"enabled":false,"free":0,"quota":42000000000,"t":"storage","used":0})");
  EXPECT_EQ(dump_compact(messages[1]), R"({"blobs":[],"last":true,"t":"inventory"})");
  const auto kept = host.settings;
  EXPECT_FALSE(kept.actif);
  EXPECT_EQ(kept.dossier, "  " + chosen().string() + " ");  // the choice stays
  EXPECT_EQ(kept.quota_go, 42u);
  EXPECT_EQ(saved(), kept);
  EXPECT_FALSE(status().actif);
}

TEST_F(StorageReleaseTest, AMissingStoreIsNoFailureAndASecondCallGivesTheSame) {
  enable();
  storage->counters.replace(9, 9);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(release());
    EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"storage", "inventory"}));
    EXPECT_EQ(storage->counters.count(), 0u);
  }
}

TEST_F(StorageReleaseTest, ABlankFolderOnlyTurnsStorageOff) {
  set_storage(true, " \t ");
  storage->counters.replace(9, 9);
  ASSERT_TRUE(release());
  EXPECT_FALSE(saved().actif);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(storage->counters.count(), 9u);
}

TEST_F(StorageReleaseTest, NoSessionStillSucceedsAndShowsStorageOff) {
  host.session_open = false;
  enable();
  fill_store();
  ASSERT_TRUE(release());
  EXPECT_FALSE(status().actif);
  EXPECT_GE(host.shows, 1);
}

TEST_F(StorageReleaseTest, NeverFollowsASymbolicLinkOutOfTheStore) {
  enable();
  fill_store();
  const auto outside = tmp.path / "ailleurs";
  write_file(outside / "precieux.txt", "keep me");
  write_file(outside / "sous" / "aussi.txt", "keep me too");
  fs::create_directory_symlink(outside, store() / "r" / "lien-dossier");
  fs::create_symlink(outside / "precieux.txt", store() / "lien-fichier");
  ASSERT_TRUE(release());
  EXPECT_FALSE(fs::exists(fs::symlink_status(store())));
  EXPECT_EQ(read_file(outside / "precieux.txt"), "keep me");
  EXPECT_EQ(read_file(outside / "sous" / "aussi.txt"), "keep me too");

  // The store folder itself a link: the link goes, its target stays.
  fs::create_directories(chosen());
  fs::create_directory_symlink(outside, store());
  set_storage(true, chosen().string());
  ASSERT_TRUE(release());
  EXPECT_FALSE(fs::exists(fs::symlink_status(store())));
  EXPECT_EQ(read_file(outside / "precieux.txt"), "keep me");
}

TEST_F(StorageReleaseTest, APlainFileAtTheStorePathIsRefusedAndKept) {
  enable();
  write_file(store(), "pas un dossier");
  storage->counters.replace(6, 2);
  auto result = release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(store()), "pas un dossier");
  EXPECT_EQ(storage->counters.count(), 2u);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(saved().actif);
}

TEST_F(StorageReleaseTest, AFileThatCannotBeRemovedFailsAndKeepsTheCounters) {
  enable();
  fill_store();
  const auto stuck = store() / "r" / "data" / sample_hash;
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "the file system has no immutable attribute here";
  auto result = release();
  set_immutable(stuck, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Operation not permitted (os error 1)");
  EXPECT_EQ(storage->counters.used(), 6u);
  EXPECT_EQ(storage->counters.count(), 2u);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(host.settings.actif);
  EXPECT_FALSE(saved().actif);
}

TEST_F(StorageReleaseTest, ASaveFailureRemovesNothing) {
  enable();
  fill_store();
  host.saved = host.settings;
  host.switch_off_fails = "Permission denied (os error 13)";
  auto result = release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(store() / "r" / "data" / sample_hash));
  EXPECT_TRUE(saved().actif);
  EXPECT_TRUE(host.settings.actif);
  EXPECT_EQ(storage->counters.count(), 2u);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
