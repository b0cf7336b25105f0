/*
 * Unit tests of the storage helpers that need no running task. They cover the blob-name grammar
 * and its path under the store, choosing the store folder from the settings, quota conversion,
 * counters that saturate, inventory chunking, hex decoding, the check on hub paths, and HTTP
 * status wording. StorageScanTest also runs scan_store on a temporary directory to check what it
 * lists, which leftover .part files it deletes, and how it treats files that PartFiles marks as
 * being written.
 */
#include "fixture.h"

#include <sys/stat.h>

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;

namespace {

// 64 lowercase hex digits, the name shape the data, snapshots, keys, locks and index kinds need.
const std::string sample_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Accepted names have three segments. The first is a lowercase id of up to 40 characters (letters,
// digits and '-' appear here). The second is one of the listed kinds, followed by a
// 64-lowercase-hex name, or else the pair config/config. Case, length, extra segments, a trailing
// slash or suffix, '..', '_' and surrounding white space all cause refusal, and an accepted name
// maps to store / name.
TEST(StorageBlobName, AcceptsAndRefusesByTheGrammar) {
  const fs::path store = "/s";
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  // 40 characters is accepted, and the 41-character id among the cases is refused.
  const std::string id40(40, 'a');
  // One uppercase digit is enough to refuse an otherwise valid hash.
  std::string upper_h = sample_hash;
  upper_h[10] = 'A';
  const std::vector<Case> cases = {
      {"repo/config/config", "/s/repo/config/config"},
      {"a-1/data/" + sample_hash, "/s/a-1/data/" + sample_hash},
      {id40 + "/snapshots/" + sample_hash, "/s/" + id40 + "/snapshots/" + sample_hash},
      {"r/keys/" + sample_hash, "/s/r/keys/" + sample_hash},
      {"r/locks/" + sample_hash, "/s/r/locks/" + sample_hash},
      {"r/index/" + sample_hash, "/s/r/index/" + sample_hash},
      {std::string(41, 'a') + "/keys/" + sample_hash, {}},
      {"/data/" + sample_hash, {}},
      {"Repo/data/" + sample_hash, {}},
      {"repo_1/data/" + sample_hash, {}},
      {"../data/" + sample_hash, {}},
      {"repo/Data/" + sample_hash, {}},
      {"repo/tmp/" + sample_hash, {}},
      {"repo/data/" + sample_hash.substr(1), {}},
      {"repo/data/" + sample_hash + "0", {}},
      {"repo/data/" + upper_h, {}},
      {"repo/config/" + sample_hash, {}},
      {"repo/data/config", {}},
      {"repo/config/config.part", {}},
      {"repo/config", {}},
      {"repo/data/" + sample_hash + "/x", {}},
      {"repo/data/" + sample_hash + "/", {}},
      {"", {}},
      {" repo/config/config", {}},
  };
  for (const auto& c : cases) {
    auto got = blob_path(store, c.name);
    if (c.path) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->string(), *c.path) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// The folder is trimmed of white space, including the no-break and ideographic spaces, and
// "Velmora-sauvegarde" is appended. Storage turned off, or a folder that is empty after trimming,
// gives no store. The quota argument plays no part.
TEST(StorageStoreDir, InForceOnlyWhenOnAndAFolderIsChosen) {
  struct Case {
    bool actif;
    std::string dossier;
    std::optional<std::string> store;
  };
  const std::vector<Case> cases = {
      {true, "/home/u/Sauv", "/home/u/Sauv/Velmora-sauvegarde"},
      {true, " /home/u/Sauv\t", "/home/u/Sauv/Velmora-sauvegarde"},
      {true, "\u00a0/mnt/d\u3000", "/mnt/d/Velmora-sauvegarde"},  // Unicode white space
      {true, "   ", {}},
      {true, "", {}},
      {false, "/home/u/Sauv", {}},
  };
  for (const auto& c : cases) {
    auto got = store_dir(StorageSettings{c.actif, c.dossier, 100});
    if (c.store) {
      ASSERT_TRUE(got) << c.dossier;
      EXPECT_EQ(got->string(), *c.store);
    } else {
      EXPECT_FALSE(got) << c.dossier;
    }
  }
}

// Gigabytes are multiplied by 1'000'000'000 with saturation. 18'446'744'073 still fits below
// UINT64_MAX (18'446'744'073'709'551'615), while 18'446'744'074 would overflow and is clamped.
TEST(StorageQuota, SaturatesAtTheTopOfSixtyFourBits) {
  EXPECT_EQ(quota_bytes(0), 0u);
  EXPECT_EQ(quota_bytes(100), 100'000'000'000ULL);
  EXPECT_EQ(quota_bytes(18'446'744'073ULL), 18'446'744'073'000'000'000ULL);
  EXPECT_EQ(quota_bytes(18'446'744'074ULL), UINT64_MAX);
  EXPECT_EQ(quota_bytes(UINT64_MAX), UINT64_MAX);
}

// Subtracting more than is held, or removing a blob from a zero count, leaves zero, and adding to
// a full counter stays at UINT64_MAX.
TEST(StorageCounter, SubtractionsStopAtZero) {
  StorageCounters c;
  c.add_used(10);
  c.sub_used(25);
  EXPECT_EQ(c.used(), 0u);
  c.remove_blob();
  EXPECT_EQ(c.count(), 0u);
  c.add_blob();
  c.add_blob();
  c.remove_blob();
  EXPECT_EQ(c.count(), 1u);
  c.replace(7, 3);
  EXPECT_EQ(c.used(), 7u);
  EXPECT_EQ(c.count(), 3u);
  c.add_used(UINT64_MAX);
  EXPECT_EQ(c.used(), UINT64_MAX);
}

// Four threads make 2000 decrements in all against 1000. Ending at exactly zero, not a wrapped
// value, shows each clamped subtraction is applied as one step even under contention.
TEST(StorageCounter, ConcurrentChangesNeverWrapBelowZero) {
  StorageCounters c;
  c.replace(1000, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        c.sub_used(1);
        c.remove_blob();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.used(), 0u);
  EXPECT_EQ(c.count(), 0u);
}

// Blobs go 2000 to a message, and only the final message has "last" true. Zero blobs still give
// one empty last message, so the receiver always sees an end. Each entry is a [name, size] pair in
// input order.
TEST(StorageInventory, ChunksOfTwoThousandWithOneLast) {
  auto blobs = [](std::size_t n) {
    std::vector<BlobEntry> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({"r/data/" + std::to_string(i), i});
    return v;
  };
  struct Case {
    std::size_t n;
    std::vector<std::size_t> sizes;
  };
  for (const auto& c : std::vector<Case>{{0, {0}}, {1, {1}}, {2000, {2000}}, {2001, {2000, 1}}, {4000, {2000, 2000}}}) {
    auto messages = inventory_messages(blobs(c.n));
    ASSERT_EQ(messages.size(), c.sizes.size()) << c.n;
    std::size_t seen = 0;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      EXPECT_EQ(messages[k]["t"], "inventory");
      EXPECT_EQ(messages[k]["blobs"].size(), c.sizes[k]) << c.n;
      EXPECT_EQ(messages[k]["last"], k + 1 == messages.size()) << c.n;
      for (auto& pair : messages[k]["blobs"]) {
        EXPECT_EQ(pair, Json::array({"r/data/" + std::to_string(seen), seen}));
        ++seen;
      }
    }
  }
  EXPECT_EQ(dump_compact(inventory_messages({{"r/config/config", 5}})[0]),
            R"({"blobs":[["r/config/config",5]],"last":true,"t":"inventory"})");
}

// decode_hex accepts either case and refuses odd lengths and non-hex digits. The empty string
// decodes to an empty string, which differs from failure. A hub path must start with exactly one
// '/'. Each refused case lacks that slash, starts "//" or "/\\", or holds a backslash, space,
// CR/LF or NUL byte. A later "//", a query with escapes, or an '@' right after the slash is
// allowed.
TEST(StorageHelpers, HexNoncesAndHubPaths) {
  EXPECT_EQ(decode_hex(""), std::string());
  EXPECT_EQ(decode_hex("00ffA0"), std::string("\x00\xff\xa0", 3));
  EXPECT_FALSE(decode_hex("abc"));
  EXPECT_FALSE(decode_hex("zz"));
  EXPECT_FALSE(decode_hex("0x"));

  for (std::string ok : {"/", "/api/blobs/r/data/x", "/a?b=c&d=%2F", "/a//b", "/@evil.example"})
    EXPECT_TRUE(is_hub_path(ok)) << ok;
  for (std::string bad :
       std::vector<std::string>{"", ".evil.example/x", "//evil.example/x", "/\\evil.example", "/a\\b", "x/y",
                                "@evil.example/x", ":8443/x", "/a b", "/a\r\nX: y", std::string("/a\0b", 4)})
    EXPECT_FALSE(is_hub_path(bad)) << bad;
}

// 4xx and 5xx codes get the "client error"/"server error" wording with the reason phrase, other
// known codes get "HTTP <code> <reason>", and an unknown code gets only "HTTP <code>".
TEST(StorageStatusText, NamesTheStatus) {
  EXPECT_EQ(http_status_text(404), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(http_status_text(502), "HTTP status server error (502 Bad Gateway)");
  EXPECT_EQ(http_status_text(304), "HTTP 304 Not Modified");
  EXPECT_EQ(http_status_text(799), "HTTP 799");
}

// The store sits inside a fresh temporary directory and exists only once a test writes into it.
class StorageScanTest : public ::testing::Test {
 protected:
  fs::path store() const { return tmp.path / "Velmora-sauvegarde"; }
  TempDir tmp;
};

// Only three-level names that pass the blob grammar are listed, with their sizes. Any .part file
// at the third level is deleted whatever its kind, while refused names, files at the first or
// second level, and anything deeper are neither listed nor touched.
TEST_F(StorageScanTest, ListsValidBlobsAndClearsLeftOverParts) {
  write_file(store() / "repo" / "config" / "config", "cfg");
  write_file(store() / "repo" / "data" / sample_hash, "12345");
  write_file(store() / "repo" / "data" / (sample_hash + ".part"), "half");
  write_file(store() / "repo" / "tmp" / sample_hash, "not a blob");           // kind refused: kept, not listed
  write_file(store() / "repo" / "tmp" / "x.part", "left over");               // any third-level .part goes
  write_file(store() / "Repo" / "data" / sample_hash, "upper-case id");       // refused: kept
  write_file(store() / "loose-file", "first level");                          // kept, not listed
  write_file(store() / "repo" / "loose", "second level");                     // kept, not listed
  write_file(store() / "repo" / "data" / "deep" / "x.part", "fourth level");  // not looked at

  auto blobs = scan_store(store());
  ASSERT_TRUE(blobs);
  // The scan's listing order is not relied upon, so the result is sorted before comparing.
  std::sort(blobs->begin(), blobs->end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(*blobs, (std::vector<BlobEntry>{{"repo/config/config", 3}, {"repo/data/" + sample_hash, 5}}));
  EXPECT_FALSE(fs::exists(store() / "repo" / "data" / (sample_hash + ".part")));
  EXPECT_FALSE(fs::exists(store() / "repo" / "tmp" / "x.part"));
  for (auto kept : {store() / "repo" / "tmp" / sample_hash, store() / "Repo" / "data" / sample_hash,
                    store() / "loose-file", store() / "repo" / "loose", store() / "repo" / "data" / "deep" / "x.part"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

// A .part file registered in PartFiles is neither listed nor deleted, while an unregistered one
// beside it is deleted. Once unregistered, the next scan deletes it too.
TEST_F(StorageScanTest, LeavesThePartAFetchIsWriting) {
  const auto writing = store() / "repo" / "data" / (sample_hash + ".part");
  const auto stale = store() / "repo" / "keys" / (sample_hash + ".part");
  write_file(writing, "in progress");
  write_file(stale, "left over");
  PartFiles parts;
  parts.add(writing.string());
  auto blobs = scan_store(store(), &parts);
  ASSERT_TRUE(blobs);
  EXPECT_TRUE(blobs->empty());
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_FALSE(fs::exists(stale));
  parts.remove(writing.string());
  (void)scan_store(store(), &parts);
  EXPECT_FALSE(fs::exists(writing));
}

// A store that does not exist yet scans as an empty list. A path that exists but cannot be listed
// gives no result, which send_inventory takes as unknown and answers with a status but no
// inventory.
TEST_F(StorageScanTest, MissingStoreIsEmptyButAnUnlistableOneIsUnknown) {
  auto missing = scan_store(store());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  write_file(store(), "a file where the folder should be");
  EXPECT_FALSE(scan_store(store()));
}

}  // namespace
