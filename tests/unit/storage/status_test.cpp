/*
 * Tests the storage component's reporting: how much room it has, the status it sends to the hub
 * and shows on the page, inventories sent in chunks, and the periodic task. Each test drives the
 * StorageTest fixture. enable or set_storage configures the settings, counters.replace seeds the
 * used bytes and blob count, and free_bytes or on_free_space controls the disk query. run, settle
 * and clock.advance then drive the coroutines, and sent, status and host inspect what reached the
 * hub and the page.
 */
#include "fixture.h"

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;
using namespace std::chrono_literals;

namespace {

const std::string status_hash = std::string(64, 'e');

TEST_F(StorageTest, RoomIsTheSmallerOfQuotaLeftAndDiskAboveTheReserve) {
  struct Case {
    std::uint64_t quota_go, used;
    std::optional<std::uint64_t> free;
    std::uint64_t room;
  };
  // The room is the smaller of the quota left and the free space minus a reserve. The first three
  // cases imply a reserve of 5'000'000'000 bytes: 12e9 free gives 7e9, while 5e9 or 4e9 free gives
  // 0. With 20e9 used of a 100e9 quota and 100e9 free, min(80e9, 95e9) is 80e9. Usage above the
  // quota or a failed query gives 0, and a quota that saturates to UINT64_MAX leaves the disk as
  // the only limit.
  const std::vector<Case> cases = {
      {100, 0, 12'000'000'000ULL, 7'000'000'000ULL},
      {100, 0, 4'000'000'000ULL, 0},
      {100, 0, 5'000'000'000ULL, 0},
      {0, 0, 1'000'000'000'000ULL, 0},
      {100, 20'000'000'000ULL, 100'000'000'000ULL, 80'000'000'000ULL},
      {100, 200'000'000'000ULL, 1'000'000'000'000ULL, 0},
      {100, 0, std::nullopt, 0},  // the free-space query failed
      {18'446'744'074ULL, 0, UINT64_MAX, UINT64_MAX - 5'000'000'000ULL},
  };
  // One fixture serves every case, so each case sets the quota, the counters and the free space
  // again before computing.
  for (const auto& c : cases) {
    enable(c.quota_go);
    storage->counters.replace(c.used, 0);
    free_bytes = c.free;
    EXPECT_EQ(run(storage_room(*storage, store())), c.room) << c.quota_go << " " << c.used;
  }
  EXPECT_TRUE(fs::is_directory(store()));  // the room computation makes the store
}

// For a 100e9 quota with 20e9 used, the hub's "free" is the room, min(80e9, 100e9 - 5e9) = 80e9.
// The page's libre_disque_octets gets the raw 100e9 the fixture reports, and the host keeps the
// sent message as its last status.
TEST_F(StorageTest, StatusReportsRoomToTheHubAndRawFreeSpaceToThePage) {
  enable(100);
  storage->counters.replace(20'000'000'000ULL, 3);
  run(send_storage_status(*storage));
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(dump_compact(messages[0]),
            R"({"count":3,"enabled":true,"free":80000000000,"quota":100000000000,"t":"storage","used":20000000000})");
  EXPECT_EQ(host.remembered, messages[0]);
  auto s = status();
  EXPECT_TRUE(s.actif);
  EXPECT_EQ(s.dossier, store().string());
  EXPECT_EQ(s.quota_octets, 100'000'000'000ULL);
  EXPECT_EQ(s.utilise_octets, 20'000'000'000ULL);
  EXPECT_EQ(s.fichiers, 3u);
  EXPECT_EQ(s.libre_disque_octets, 100'000'000'000ULL);
  EXPECT_EQ(host.shows, 1);
}

// With storage off, the message still carries the quota from the settings (7 becomes 7e9), and
// used, count and free are zero. The free space is never queried, the store folder is not created,
// and the page's error text set beforehand survives.
TEST_F(StorageTest, StatusWithStorageOffStillSendsTheQuotaAndKeepsTheError) {
  set_storage(false, chosen().string(), 7);
  host.shown.erreur = "plus assez de place";
  run(send_storage_status(*storage));
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(dump_compact(messages[0]),
            R"({"count":0,"enabled":false,"free":0,"quota":7000000000,"t":"storage","used":0})");
  auto s = status();
  EXPECT_FALSE(s.actif);
  EXPECT_EQ(s.dossier, "");
  EXPECT_EQ(s.libre_disque_octets, 0u);
  EXPECT_EQ(s.erreur, "plus assez de place");
  EXPECT_EQ(free_space_calls, 0);
  EXPECT_FALSE(fs::exists(store()));
}

// The page is updated even when the hub has no open session.
TEST_F(StorageTest, WithoutASessionTheStatusStillReachesThePage) {
  host.session_open = false;
  enable();
  run(send_storage_status(*storage));
  EXPECT_EQ(host.shows, 1);
  EXPECT_TRUE(status().actif);
}

// The "%064x" format gives 64-hex-digit names, which are valid data blob names. Only the first
// file has content, so a fresh scan replaces the seeded 999/999 with 3 bytes and 2001 blobs. The
// status carrying those numbers goes first, then 2001 blobs split into chunks of 2000 and 1.
TEST_F(StorageTest, InventoryReplacesTheCountersThenSendsStatusAndChunks) {
  enable();
  for (int i = 0; i < 2001; ++i) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", i);
    write_file(store() / "r" / "data" / name, i == 0 ? "abc" : "");
  }
  storage->counters.replace(999, 999);
  run(send_inventory(*storage));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"storage", "inventory", "inventory"}));
  EXPECT_EQ(messages[0]["used"], 3);
  EXPECT_EQ(messages[0]["count"], 2001);
  EXPECT_EQ(messages[1]["blobs"].size(), 2000u);
  EXPECT_EQ(messages[1]["last"], false);
  EXPECT_EQ(messages[2]["blobs"].size(), 1u);
  EXPECT_EQ(messages[2]["last"], true);
  EXPECT_EQ(storage->counters.used(), 3u);
  EXPECT_EQ(storage->counters.count(), 2001u);
}

// With storage off, the seeded counters are not reported (used is 0), and the inventory is a
// single empty message marked last.
TEST_F(StorageTest, InventoryWithStorageOffIsOneEmptyMessage) {
  storage->counters.replace(5, 5);
  run(send_inventory(*storage));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"storage", "inventory"}));
  EXPECT_EQ(messages[0]["enabled"], false);
  EXPECT_EQ(messages[0]["used"], 0);
  EXPECT_EQ(dump_compact(messages[1]), R"({"blobs":[],"last":true,"t":"inventory"})");
}

// When listing fails, the counters are left as they were and only the status is sent.
TEST_F(StorageTest, AnUnlistableStoreSendsTheStatusButNoInventory) {
  enable();
  write_file(store(), "not a folder");  // stands for a drive that is there but unreadable
  storage->counters.replace(42, 2);
  run(send_inventory(*storage));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), std::vector<std::string>{"storage"});
  EXPECT_EQ(messages[0]["used"], 42);  // nothing is known to be gone
  EXPECT_EQ(messages[0]["count"], 2);
}

// The hook runs on each free-space query. std::exchange returns the old flag, so it adds blob 5000
// only during the first status. The first inventory lists 2000 blobs in one last chunk. The two
// later ones report 2001 and need two chunks each, which shows the three inventories ran one after
// another and not interleaved.
TEST_F(StorageTest, OverlappingInventoriesRunOneAfterAnother) {
  enable();
  char name[65];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(name, sizeof name, "%064x", i);
    write_file(store() / "r" / "data" / name, "");
  }
  // The first inventory's status adds a blob: the later ones, if they wait their turn, list it.
  bool added = false;
  on_free_space = [&] {
    if (std::exchange(added, true)) return;
    std::snprintf(name, sizeof name, "%064x", 5000);
    write_file(store() / "r" / "data" / name, "");
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, send_inventory(*storage), asio::detached);
  settle();
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"storage", "inventory", "storage", "inventory", "inventory",
                                                       "storage", "inventory", "inventory"}));
  EXPECT_EQ(messages[0]["count"], 2000);
  EXPECT_EQ(messages[1]["last"], true);
  for (int at : {2, 5}) {
    EXPECT_EQ(messages[at]["count"], 2001);
    EXPECT_EQ(messages[at + 1]["last"], false);
    EXPECT_EQ(messages[at + 2]["last"], true);
  }
}

// Starts the storage task before each test and lets it reach its first wait. The completion
// handler rethrows, so an exception escaping the task fails the test instead of being lost.
class StorageTaskTest : public StorageTest {
 protected:
  void SetUp() override {
    enable();
    asio::co_spawn(io, storage_task(storage), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    settle();
  }
};

// Status messages come at 300 s intervals, and none is sent when the task starts.
TEST_F(StorageTaskTest, StatusEveryThreeHundredSecondsOfQuiet) {
  EXPECT_TRUE(sent().empty());  // nothing at start
  clock.advance(io, 299s);
  EXPECT_TRUE(sent().empty());
  clock.advance(io, 1s);
  EXPECT_EQ(kinds(sent()), std::vector<std::string>{"storage"});
  clock.advance(io, 299s);
  EXPECT_TRUE(sent().empty());
  clock.advance(io, 1s);
  EXPECT_EQ(kinds(sent()), std::vector<std::string>{"storage"});
}

// A wake at 200 s sends a status and an inventory at once, and the next periodic status then comes
// 300 s after the wake, not at 300 s.
TEST_F(StorageTaskTest, AWakeSendsTheInventoryAndRestartsThePeriod) {
  clock.advance(io, 200s);
  host.wake.raise();
  settle();
  EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"storage", "inventory"}));
  clock.advance(io, 299s);
  EXPECT_TRUE(sent().empty());  // the period counts from the wake's turn
  clock.advance(io, 1s);
  EXPECT_EQ(kinds(sent()), std::vector<std::string>{"storage"});
}

// The three wakes raised inside the first turn's free-space query coalesce, so only one more
// status and inventory pair follows. After that, only the periodic status is sent.
TEST_F(StorageTaskTest, WakesDuringATurnGiveExactlyOneMoreInventory) {
  bool raised = false;
  on_free_space = [&] {
    if (raised) return;
    raised = true;
    for (int i = 0; i < 3; ++i) host.wake.raise();
  };
  host.wake.raise();
  settle();
  EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"storage", "inventory", "storage", "inventory"}));
  clock.advance(io, 300s);
  EXPECT_EQ(kinds(sent()), std::vector<std::string>{"storage"});
}

}  // namespace
