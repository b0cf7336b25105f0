/*
 * Drives the storage request handler through a test fixture with a fake hub, covering fetch,
 * upload, prove and delete requests. Each test queues fake HTTP answers with serve, feeds JSON
 * messages through request or spawn_storage_request, and lets the event loop settle. It then
 * inspects the messages sent back, the error shown in the status, the files under the store, the
 * usage counters and the room left. StorageRequestTest starts every test enabled and logged in
 * against one hub address. HeldRequestTest adds a fetch that never ends, so later requests on its
 * blob queue behind the blob's lock. Free space, quota and clock are set from the test, so room
 * figures are exact.
 */
#include "fixture.h"
#include "support/log_capture.h"
#include "util/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;

namespace {

// A name of this shape passes the name check that the refused-name cases below fail.
const std::string blob_hash = std::string(64, 'a');
const std::string blob_name = "repo/data/" + blob_hash;
const std::string hub_address = "https://hub.example";

// Counts every entry that is not a directory, at any depth. A missing folder gives 0 rather than
// throwing: the error_code form of the iterator sets ec and the loop never runs. This matters
// because it is called right after remove_all, when the store may not exist.
int files_under(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++n;
  return n;
}

class StorageRequestTest : public StorageTest {
 protected:
  // Points the host at the fake hub, then enables storage and logs in, so every test starts able
  // to fetch. Tests that need otherwise undo this with log_out or set_storage.
  void SetUp() override {
    host.hub_url = hub_address;
    enable();
    log_in();
  }
  // Maps a blob name to its stored path through blob_path; every name passed here is one it
  // accepts.
  fs::path blob_file(const std::string& name = blob_name) const { return *blob_path(store(), name); }
  // Builds a fetch whose size and sha256 match body, so the default message succeeds. extra
  // replaces keys at the top level, and a null value stays as a null key rather than removing it,
  // which is how the no-url case sends a null url.
  Json fetch(const std::string& body, Json extra = Json::object(), const std::string& name = blob_name) {
    Json m = {{"t", "fetch"},
              {"blob", name},
              {"url", "/api/blobs/" + name},
              {"size", body.size()},
              {"sha256", sha256_hex(body)}};
    if (extra.is_object()) m.update(extra);
    return m;
  }
  // Appends to the answers for the hub URL of name, so two serves before two fetches of one blob
  // give each fetch its own answer in turn.
  void serve(const std::string& name, FakeAnswer answer) {
    http->answers[hub_address + "/api/blobs/" + name].push_back(std::move(answer));
  }
  // A 200 answer with the whole body in one chunk and no error.
  void serve(const std::string& name, const std::string& body) { serve(name, FakeAnswer{200, {body}, {}, {}}); }
  // The last "stored" reply, and the messages after it.
  Json only_reply(const std::string& kind) {
    // sent() returns the messages since its previous call, which is why some tests call it only to
    // empty the list.
    auto messages = sent();
    std::vector<Json> replies;
    for (auto& m : messages)
      if (m["t"] == kind) replies.push_back(m);
    // Exactly one message of the kind is expected; on failure all messages are printed. An empty
    // Json is returned so the caller's lookups still run.
    EXPECT_EQ(replies.size(), 1u) << dump_compact(Json(messages));
    return replies.empty() ? Json() : replies[0];
  }
  // The error the status shows; it survives later successes, as the last test of the first group
  // checks.
  std::string erreur() { return status().erreur; }
};

TEST_F(StorageRequestTest, FetchStoresTheBodyCountsItAndReportsTheStatus) {
  // Two chunks check that the body is joined across reads.
  serve(blob_name, FakeAnswer{200, {"hello ", "world"}, {}, {}});
  request(fetch("hello world"));
  EXPECT_EQ(read_file(blob_file()), "hello world");
  EXPECT_FALSE(fs::exists(blob_file().string() + ".part"));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"stored", "storage"}));
  // Compact dump with sorted keys: an ok reply carries no msg key.
  EXPECT_EQ(dump_compact(messages[0]), R"({"blob":")" + blob_name + R"(","ok":true,"t":"stored"})");
  // used is the 11 bytes of "hello world", and count is one blob.
  EXPECT_EQ(messages[1]["used"], 11);
  EXPECT_EQ(messages[1]["count"], 1);
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].url, hub_address + "/api/blobs/" + blob_name);
  // The URL is the host's hub address followed by the message's url, and the token from log_in
  // goes in the Authorization header.
  EXPECT_EQ(http->requests[0].authorization, "Bearer vlm_jeton");
  EXPECT_EQ(erreur(), "");
}

TEST_F(StorageRequestTest, FetchOverAnExistingBlobReplacesItAndItsSize) {
  write_file(blob_file(), "old content, 21 bytes");
  // The counters say 121 bytes in 2 blobs: this 21-byte blob plus 100 bytes elsewhere.
  storage->counters.replace(21 + 100, 2);
  serve(blob_name, "new");
  request(fetch("new"));
  EXPECT_EQ(read_file(blob_file()), "new");
  // 121 - 21 + 3 = 103: the old size is taken out and the new one added, while the count stays 2
  // because no blob was added.
  EXPECT_EQ(storage->counters.used(), 103u);
  EXPECT_EQ(storage->counters.count(), 2u);
}

TEST_F(StorageRequestTest, FetchWithoutAChecksumStoresTheBodyAsItComes) {
  serve(blob_name, "anything");
  serve("r/config/config", "cfg");
  // An empty sha256 skips the digest check; the next message has no sha256 key at all and is
  // stored as well.
  request(fetch("anything", {{"sha256", ""}}));
  request(
      {{"t", "fetch"}, {"blob", "r/config/config"}, {"url", "/api/blobs/r/config/config"}, {"size", 3}});  // no sha256
  EXPECT_EQ(read_file(blob_file()), "anything");
  EXPECT_EQ(read_file(blob_file("r/config/config")), "cfg");
  EXPECT_EQ(storage->counters.count(), 2u);
}

TEST_F(StorageRequestTest, FetchFailuresReplyWithTheirTextAndLeaveNothingBehind) {
  // Each case holds what to change before the request, the message, the text expected both in the
  // reply and in the status, and whether the fake hub saw a request.
  struct Case {
    std::string label;
    std::function<void()> prepare;
    Json message;
    std::string error;
    bool hub_asked;
  };
  const std::string body = "blob body";
  // The correct digest turned to upper case, which the case below expects to fail.
  std::string upper = sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The cases with hub_asked false are refused before any request is made: storage off, a bad
  // name, no token, an announced size beyond the room, and a url that is not a plain path on the
  // hub. The name is checked even before the login, as the Repo case with no token shows.
  const std::vector<Case> cases = {
      {"storage off", [&] { set_storage(false, chosen().string()); }, fetch(body), "sauvegarde désactivée sur ce PC",
       false},
      {"refused name", [] {}, fetch(body, {}, "repo/data/xyz"), "nom de fichier refusé", false},
      {"refused name before token", [&] { log_out(); }, fetch(body, {}, "Repo/data/" + blob_hash),
       "nom de fichier refusé", false},
      {"no token", [&] { log_out(); }, fetch(body), "non connecté", false},
      {"too big", [&] { free_bytes = 5'000'000'000ULL + body.size() - 1; }, fetch(body), "plus assez de place", false},
      {"hostile url", [] {}, fetch(body, {{"url", ".evil.example/x"}}), "adresse de transfert refusée", false},
      {"other host", [] {}, fetch(body, {{"url", "//evil.example/x"}}), "adresse de transfert refusée", false},
      {"backslash", [] {}, fetch(body, {{"url", "/\\evil.example/x"}}), "adresse de transfert refusée", false},
      {"no url", [] {}, fetch(body, {{"url", nullptr}}), "adresse de transfert refusée", false},
      {"404",
       [&] {
         // The HTTP layer's text for the status becomes the reply's msg.
         serve(blob_name, FakeAnswer{404, {"missing"}, {}, {}});
       },
       fetch(body), "HTTP status client error (404 Not Found)", true},
      {"503",
       [&] {
         serve(blob_name, FakeAnswer{503, {}, {}, {}});
       },
       fetch(body), "HTTP status server error (503 Service Unavailable)", true},
      {"not 2xx",
       [&] {
         // 304 is neither a client nor a server error, yet a status outside 2xx still fails, with
         // its own text.
         serve(blob_name, FakeAnswer{304, {}, {}, {}});
       },
       fetch(body), "HTTP 304 Not Modified", true},
      {"send error",
       [&] {
         // The fourth field carries a send failure, and its text becomes the msg.
         serve(blob_name, FakeAnswer{200, {}, {}, "Couldn't connect to server"});
       },
       fetch(body), "Couldn't connect to server", true},
      {"upper-case digest", [&] { serve(blob_name, body); }, fetch(body, {{"sha256", upper}}), "empreinte incorrecte",
       true},
      {"other body", [&] { serve(blob_name, "BLOB BODY"); }, fetch(body), "empreinte incorrecte", true},
      // More than announced is taken only as far as the room goes: cut off, nothing kept.
      {"beyond the room",
       [&] {
         // A room of 4 bytes and an announced size of 4, so the room test passes. Then 9 bytes
         // plus 3 MiB arrive, and the fetch is cut off past the room.
         free_bytes = disk_reserve + 4;
         serve(blob_name, FakeAnswer{200, {"blob", " body", std::string(3 << 20, 'x')}, {}, {}});
       },
       fetch(body, {{"size", 4}}), "plus assez de place", true},
      {"quota 0",
       [&] {
         // Quota 0 and announced size 0: a size of 0 passes the room test, so the hub is asked,
         // and then the body exceeds the room.
         set_storage(true, chosen().string(), 0);
         serve(blob_name, body);
       },
       fetch(body, {{"size", 0}}), "plus assez de place", true},
  };
  // The room with no blob held: all of the free space less the reserve.
  const auto full_room = 100'000'000'000ULL - disk_reserve;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from the same state: storage on, logged in, 100 GB free, no recorded
    // requests, no store and no shown error.
    set_storage(true, chosen().string());
    log_in();
    free_bytes = 100'000'000'000ULL;
    http->requests.clear();
    fs::remove_all(store());
    host.shown.erreur.clear();
    c.prepare();
    request(c.message);
    // Failures also get exactly one stored reply, with ok false and the error as msg.
    auto reply = only_reply("stored");
    EXPECT_EQ(reply, (Json{{"t", "stored"}, {"blob", c.message["blob"]}, {"ok", false}, {"msg", c.error}}));
    EXPECT_EQ(erreur(), c.error);
    EXPECT_EQ(http->requests.empty(), !c.hub_asked);
    // No blob and no ".part"; unless a body came, not even the blob's folders.
    EXPECT_EQ(files_under(store()), 0);
    // The blob's folders may exist only when bytes of the body arrived; every other failure must
    // happen before the store is touched.
    const bool body_came = c.error == "empreinte incorrecte" || (c.error == "plus assez de place" && c.hub_asked);
    if (!body_came) {
      EXPECT_FALSE(fs::exists(store() / "repo"));
    }
    EXPECT_EQ(storage->counters.count(), 0u);
    // Whatever room the fetch held is given back.
    set_storage(true, chosen().string());
    free_bytes = 100'000'000'000ULL;
    EXPECT_EQ(run(storage_room(*storage, store())), full_room);
  }
}

TEST_F(StorageRequestTest, TheRoomTestTakesTheAnnouncedSizeAndABodyWithoutOneIsStored) {
  free_bytes = disk_reserve + 10;  // room 10
  const std::string ten(10, 'x');
  serve(blob_name, ten);
  // An announced 10 fits the room of 10 exactly.
  request(fetch(ten, {{"size", 10}}));
  EXPECT_EQ(only_reply("stored")["ok"], true);
  auto too_big = fetch("x", {{"size", 11}});
  // An announced 11 is one past the room: refused without asking the hub, so the request count
  // stays at 1.
  request(too_big);
  EXPECT_EQ(only_reply("stored")["msg"], "plus assez de place") << too_big;
  EXPECT_TRUE(http->requests.size() == 1) << "refused before asking the hub";

  // Without a size, or with one that counts as 0, the test passes and the
  // body is kept whatever its length, as far as the room goes.
  for (Json size : {Json(-5), Json(3.5), Json(1e3), Json("100000"), Json(nullptr)}) {
    // Each pass replaces the same blob, so the file holds the 9-byte body afterwards.
    serve(blob_name, "9 bytes..");
    request(fetch("9 bytes..", {{"size", size}}));
    EXPECT_EQ(only_reply("stored")["ok"], true) << size;
    EXPECT_EQ(read_file(blob_file()), "9 bytes..");
  }
  // A message with no size key at all, its 10-byte body fitting the room.
  auto sizeless = fetch(ten);
  sizeless.erase("size");
  serve(blob_name, ten);
  request(sizeless);
  EXPECT_EQ(only_reply("stored")["ok"], true);
  serve(blob_name, ten + "y");
  // Eleven bytes with a null size: the room test passes, the body runs one byte past the room of
  // 10, and the earlier 10-byte copy stays in place.
  request(fetch(ten + "y", {{"size", nullptr}}));
  EXPECT_EQ(only_reply("stored")["msg"], "plus assez de place");
  EXPECT_EQ(read_file(blob_file()), ten);
}

// Fetches at once, each within the room alone and all of them beyond it: the
// quota and the disk reserve hold for them together.
TEST_F(StorageRequestTest, FetchesAtOnceStayWithinTheRoomTogether) {
  // Each case holds the quota in the units quota_bytes takes, the free space with the store empty,
  // the size each fetch announces (none if empty), the body length and how many fetches start
  // together.
  struct Case {
    std::string label;
    std::uint64_t quota_go;
    std::uint64_t free;                 // with no blob held
    std::optional<std::uint64_t> size;  // announced by each
    std::size_t body;
    std::size_t fetches;
  };
  constexpr std::uint64_t mib = 1 << 20;
  const std::vector<Case> cases = {
      {"quota 1 GB, 0.9 GB each", 1, 100'000'000'000ULL, 900'000'000, 3 * mib, 4},
      {"4.29 GB of room, 4 GB each", 100, disk_reserve + 4'290'000'000ULL, 4'000'000'000ULL, 3 * mib, 3},
      {"no size, bodies beyond the room together", 100, disk_reserve + 5 * mib / 2, std::nullopt, 3 * mib / 2, 4},
  };
  // Bytes written to the store come off the free space, so bodies without a size are limited by
  // what is really on disk.
  volume_fills = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(store());
    enable(c.quota_go);
    // Counters and peak figures are reset so that each case measures only its own fetches.
    storage->counters.replace(0, 0);
    free_bytes = c.free;
    most_held = 0;
    http->most_reading = 0;
    // Following the labels, the room fits one claim but not two. Case 1: 1 GB of quota against 0.9
    // GB each. Case 2: 4.29 GB against 4 GB each. Case 3: 2.5 MiB against bodies of 1.5 MiB.
    const auto room = std::min(quota_bytes(c.quota_go), c.free - disk_reserve);
    for (std::size_t i = 0; i < c.fetches; ++i) {
      // Distinct names, from hex64 of '1', '2' and so on, one per fetch.
      const auto name = "repo/data/" + hex64(static_cast<char>('1' + i));
      std::string body(c.body, static_cast<char>('a' + i));
      // Chunks of 256 KiB, each read yielding to the loop: the fetches interleave.
      FakeAnswer answer;
      // A 3 MiB body gives 12 chunks, and a 1.5 MiB body gives 6.
      for (std::size_t at = 0; at < body.size(); at += 256 * 1024) answer.chunks.push_back(body.substr(at, 256 * 1024));
      serve(name, std::move(answer));
      auto message = fetch(body, {}, name);
      if (c.size) {
        message["size"] = *c.size;
      } else {
        message.erase("size");
      }
      // Started without waiting, so all of them run together once the loop settles.
      spawn_storage_request(storage, std::move(message));
    }
    settle();

    const auto replies = velmora::testing::stored_replies(sent());
    // Every failure is a room refusal, never any other error.
    for (const auto& refusal : replies.refusals) EXPECT_EQ(refusal, "plus assez de place");
    const auto stored = replies.ok;
    EXPECT_EQ(stored + replies.refusals.size(), c.fetches);
    // Both outcomes must occur, because the room fits each fetch alone but not all of them
    // together.
    EXPECT_GE(stored, 1u);
    EXPECT_GE(replies.refusals.size(), 1u);
    // Never more at once than the room takes: announced sizes, and bytes on disk.
    if (c.size) {
      // Bodies read at once times the size each claims stays within the room; two 0.9 GB claims
      // would pass 1 GB.
      EXPECT_LE(http->most_reading * *c.size, room);
    }
    EXPECT_LE(most_held, room);
    // The blobs kept are whole and counted; no ".part" stays; the room is all given back.
    std::uint64_t held = 0;
    std::uint64_t blobs = 0;
    for (auto& e : fs::recursive_directory_iterator(store())) {
      if (!e.is_regular_file()) continue;
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
      // Each kept blob has its whole body, never a truncated one.
      EXPECT_EQ(e.file_size(), c.body);
      held += e.file_size();
      ++blobs;
    }
    EXPECT_EQ(blobs, stored);
    EXPECT_EQ(storage->counters.count(), stored);
    EXPECT_EQ(storage->counters.used(), held);
    // The room left is whichever is smaller: the quota less the kept bytes, or the disk less the
    // reserve and the kept bytes. No claim outlives its fetch.
    EXPECT_EQ(run(storage_room(*storage, store())),
              std::min(quota_bytes(c.quota_go) - held, c.free - disk_reserve - held));
  }
}

// A blob fetched again under its name: its old copy stays until the new one
// takes its place, so the room test counts it as held; once replaced, only
// the new size counts, and the fetch's claim is given back.
TEST_F(StorageRequestTest, AReplacedBlobCountsUntilTheNewOneTakesItsPlace) {
  // A quota of 1 unit; the final free figure of 1'000'000'000 less 11 shows that this is
  // 1'000'000'000 bytes.
  enable(1);
  write_file(blob_file(), "");
  fs::resize_file(blob_file(), 600'000'000);  // sparse: no room taken on the test's disk
  // The counters match the 600 MB blob on disk.
  storage->counters.replace(600'000'000, 1);
  const std::string body = "new content";

  // 600'000'000 held plus 400'000'001 claimed is one byte over 1'000'000'000. The fetch is refused
  // before the hub is asked, and the old blob is untouched.
  request(fetch(body, {{"size", 400'000'001}}));
  EXPECT_EQ(only_reply("stored")["msg"], "plus assez de place");
  EXPECT_EQ(fs::file_size(blob_file()), 600'000'000u);
  EXPECT_TRUE(http->requests.empty());

  serve(blob_name, body);
  // 400'000'000 makes exactly 1'000'000'000 with the old copy, which is allowed.
  request(fetch(body, {{"size", 400'000'000}}));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"stored", "storage"}));
  EXPECT_EQ(messages[0]["ok"], true);
  EXPECT_EQ(read_file(blob_file()), body);
  EXPECT_EQ(storage->counters.count(), 1u);
  EXPECT_EQ(storage->counters.used(), body.size());
  // Once the blob is replaced, only the 11 new bytes count: 1'000'000'000 - 11 free.
  EXPECT_EQ(messages[1]["free"], 1'000'000'000 - body.size());
}

TEST_F(StorageRequestTest, ACancelledFetchGivesItsRoomBack) {
  constexpr std::uint64_t mib = 1 << 20;
  volume_fills = true;
  free_bytes = disk_reserve + 10 * mib;
  // A MiB and a half, then nothing: one batch on disk when the fetch is cancelled.
  FakeAnswer stalled;
  // 1.5 MiB arrives, then the answer stalls, so the fetch stays suspended in its read.
  stalled.chunks = {std::string(mib, 'a'), std::string(mib / 2, 'b')};
  stalled.stall = true;
  serve(blob_name, std::move(stalled));
  // The fetch announces 4 MiB, so it claims 4 of the 10 MiB.
  const auto message = fetch(std::string(4 * mib, 'a'));
  asio::cancellation_signal cancel;
  bool ended = false;
  // The completion handler sets ended, and the bound cancellation slot lets the test cancel the
  // coroutine from outside.
  asio::co_spawn(io, storage_request_task(storage, "fetch", blob_name, message),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  settle();
  ASSERT_FALSE(ended);
  // Exactly 1 MiB is on disk, although 1.5 MiB was served.
  ASSERT_EQ(velmora::testing::bytes_under(store()), mib);
  // 10 MiB less the batch on disk and the 3 MiB still claimed.
  EXPECT_EQ(run(storage_room(*storage, store())), 6 * mib);

  // Terminal cancellation ends the coroutine at its stalled read.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(ended);
  // 10 - 1 = 9 MiB: the claim is released, and only the 1 MiB part left behind still takes space.
  EXPECT_EQ(run(storage_room(*storage, store())), 9 * mib) << "only the left-over part still takes room";
  // The inventory scan removes the left-over part, giving back the last MiB.
  run(send_inventory(*storage));
  EXPECT_EQ(files_under(store()), 0);
  EXPECT_EQ(run(storage_room(*storage, store())), 10 * mib);
  EXPECT_EQ(storage->counters.used(), 0u);
  EXPECT_EQ(storage->counters.count(), 0u);
}

// Lowers the process's file size limit for one scope: writes past it fail with EFBIG.
class FileSizeLimit {
 public:
  // Saves the current limits before lowering only the soft one. SIGXFSZ is ignored first, because
  // a write past the limit would otherwise raise that signal, whose default action ends the
  // process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the saved limits and then the previous handler, undoing the constructor's steps.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limits as they were before the constructor, put back on destruction.
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(StorageRequestTest, ABrokenBodyOrAFailedWriteFailsAndLeavesNoPart) {
  const std::string body = "more than nothing";
  struct Case {
    std::string label;
    std::function<void()> prepare;
    rlim_t file_limit;
    std::string error_start;
  };
  // In "body cut", a 200 answer delivers part of the body and carries the partial-transfer text
  // that the msg must start with. In "write fails", a 4-byte file limit meets a 17-byte body, so
  // writing fails with EFBIG. The expected prefix stops at the dot after the blob path, which a
  // ".part" name also matches.
  const std::vector<Case> cases = {
      {"body cut",
       [&] {
         serve(blob_name, FakeAnswer{200, {"half"}, "Transferred a partial file", {}});
       },
       RLIM_INFINITY, "Transferred a partial file"},
      {"write fails", [&] { serve(blob_name, body); }, 4, "File too large : " + blob_file().string() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(store());
    c.prepare();
    {
      // Scoped so that the limit covers only the request, not the test's own file checks after it.
      FileSizeLimit limit(c.file_limit);
      request(fetch(body));
    }
    const std::string error = only_reply("stored")["msg"];
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_EQ(files_under(store()), 0);
    EXPECT_EQ(storage->counters.count(), 0u);
    // The fetch's claim is released even when the write fails.
    EXPECT_EQ(run(storage_room(*storage, store())), *free_bytes - disk_reserve) << "the claim is given back";
  }
}

TEST_F(StorageRequestTest, NothingIsWrittenOrReadThroughASymbolicLink) {
  // A file outside the store that no step may read or change.
  const auto outside = tmp.path / "ailleurs.txt";
  write_file(outside, "secret d'ailleurs");
  const auto part = blob_file().string() + ".part";

  // A link planted where a fetch would once have written: never opened.
  fs::create_directories(blob_file().parent_path());
  // Plants a link at the ".part" path, pointing outside the store.
  fs::create_symlink(outside, part);
  serve(blob_name, "hello");
  request(fetch("hello"));
  EXPECT_EQ(only_reply("stored")["ok"], true);
  EXPECT_EQ(read_file(outside), "secret d'ailleurs");
  EXPECT_EQ(read_file(blob_file()), "hello");
  // symlink_status shows the blob itself is a regular file, not the planted link and not a new
  // link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blob_file())));
  run(send_inventory(*storage));  // the scan clears the planted link, not its target
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_EQ(read_file(outside), "secret d'ailleurs");

  // A blob that is a link to a file outside the store, or no regular file: not
  // uploaded, not proved, not listed.
  fs::remove(blob_file());
  // The blob becomes a link to the outside file, and a key blob becomes a FIFO; neither is a
  // regular file.
  fs::create_symlink(outside, blob_file());
  const auto fifo = blob_file("repo/keys/" + blob_hash);
  fs::create_directories(fifo.parent_path());
  // A named pipe readable and writable by the owner only.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  http->requests.clear();
  (void)sent();
  for (const auto& name : {blob_name, "repo/keys/" + blob_hash}) {
    // Upload reports fichier absent for both, without following the link or sending the pipe.
    request({{"t", "upload"}, {"blob", name}, {"url", "/api/blobs/" + name}});
    EXPECT_EQ(erreur(), "fichier absent") << name;
    // Prove fails for both too, with some other text, and sends no proof.
    request({{"t", "prove"}, {"blob", name}, {"nonce", ""}});
    EXPECT_NE(erreur(), "fichier absent") << name;
  }
  EXPECT_TRUE(http->requests.empty());
  EXPECT_TRUE(sent().empty());
  run(send_inventory(*storage));
  // The inventory leaves both out and lists an empty array.
  EXPECT_EQ(sent().back()["blobs"], Json::array());

  // A folder of the store that is a link: a fetch does not write through it.
  fs::remove_all(store() / "repo");
  const auto elsewhere = tmp.path / "dossier-ailleurs";
  fs::create_directories(elsewhere / "data");
  // The store's repo folder becomes a link to a folder outside the store, which has its own data
  // folder.
  fs::create_directory_symlink(elsewhere, store() / "repo");
  serve(blob_name, "hello");
  request(fetch("hello"));
  // The fetch fails, and nothing appears in the outside data folder.
  EXPECT_EQ(only_reply("stored")["ok"], false);
  EXPECT_TRUE(fs::is_empty(elsewhere / "data"));
}

TEST_F(StorageRequestTest, StoredBlobsAndTheirFoldersAreForThisUserOnly) {
  // Keeps only the nine permission bits, dropping setuid, setgid and sticky.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  serve(blob_name, "hello");
  request(fetch("hello"));
  ASSERT_TRUE(fs::exists(blob_file()));
  // 0600 for the blob.
  EXPECT_EQ(mode(blob_file()), fs::perms::owner_read | fs::perms::owner_write);
  // 0700 for each folder, from the chosen one down to the blob's.
  for (const auto& dir : {chosen(), store(), store() / "repo", store() / "repo" / "data"})
    EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
}

TEST_F(StorageRequestTest, TwoFetchesOfOneBlobStoreOneWholeBody) {
  // Bodies of several buffers each, so that unserialised writers would interleave in one ".part".
  const std::string a(3 * io_buffer_size, 'a'), b(3 * io_buffer_size, 'b');
  auto chunks = [](const std::string& s) {
    return std::vector<std::string>{s.substr(0, io_buffer_size), s.substr(io_buffer_size, io_buffer_size),
                                    s.substr(2 * io_buffer_size)};
  };
  serve(blob_name, FakeAnswer{200, chunks(a), {}, {}});
  serve(blob_name, FakeAnswer{200, chunks(b), {}, {}});
  // An empty sha256, so both bodies are accepted whichever answer goes to which fetch.
  spawn_storage_request(storage, fetch(a, {{"sha256", ""}}));
  spawn_storage_request(storage, fetch(b, {{"sha256", ""}}));
  settle();
  const auto stored = read_file(blob_file());
  EXPECT_TRUE(stored == a || stored == b) << "interleaved content";
  // Only one body is read at a time: the second fetch waits for the blob until the first one is
  // done.
  EXPECT_EQ(http->most_reading, 1);
  auto messages = sent();
  // Both succeed, the second replacing the first.
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(), [](auto& m) { return m["t"] == "stored" && m["ok"] == true; }),
      2);
  // One blob counted once, not twice, and used is its size.
  EXPECT_EQ(storage->counters.count(), 1u);
  EXPECT_EQ(storage->counters.used(), stored.size());
  // No blob lock is left once both fetches have ended.
  EXPECT_EQ(storage->blob_locks().entries(), 0u);
}

TEST_F(StorageRequestTest, ProveHashesTheChallengeThenTheFile) {
  const std::string content = "contenu du blob";
  write_file(blob_file(), content);
  struct Case {
    std::string nonce;
    std::string challenge;
  };
  // Each case holds the nonce as sent and the bytes it decodes to. Hex in any case decodes;
  // anything else gives an empty challenge.
  const std::vector<Case> cases = {
      {"", ""},
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"00FF10", std::string("\x00\xff\x10", 3)},
      {"00Ff10", std::string("\x00\xff\x10", 3)},
      {"abc", ""},   // odd length: no challenge
      {"zz00", ""},  // not hexadecimal
      {"0x1f", ""},
  };
  log_out();  // a proof needs no login
  for (const auto& c : cases) {
    request({{"t", "prove"}, {"blob", blob_name}, {"nonce", c.nonce}});
    // The reply echoes the nonce as sent, and hash is sha256 over the decoded bytes followed by
    // the file's content.
    EXPECT_EQ(
        only_reply("proof"),
        (Json{{"t", "proof"}, {"blob", blob_name}, {"nonce", c.nonce}, {"hash", sha256_hex(c.challenge + content)}}))
        << c.nonce;
  }
}

TEST_F(StorageRequestTest, FailedProofsAndUploadsAnswerNothingButShowTheError) {
  struct Case {
    Json message;
    std::string error;
  };
  // Failed proofs and uploads send nothing and only set the shown error; a missing file gives the
  // system's text and the path.
  const std::vector<Case> cases = {
      {{{"t", "prove"}, {"blob", blob_name}, {"nonce", "00"}}, "No such file or directory : " + blob_file().string()},
      {{{"t", "prove"}, {"blob", "bad"}}, "nom refusé"},
      {{{"t", "upload"}, {"blob", blob_name}, {"url", "/up"}}, "fichier absent"},
      {{{"t", "upload"}, {"blob", "repo/data/" + blob_hash + "/"}, {"url", "/up"}}, "nom refusé"},
  };
  for (const auto& c : cases) {
    request(c.message);
    EXPECT_TRUE(sent().empty()) << c.message;
    EXPECT_EQ(erreur(), c.error);
  }
  // With storage off, an upload is refused with its own text, different from the fetch's, before
  // any request.
  set_storage(false, chosen().string());
  request({{"t", "upload"}, {"blob", blob_name}, {"url", "/up"}});
  EXPECT_EQ(erreur(), "sauvegarde désactivée");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(StorageRequestTest, UploadStreamsTheFileWithItsLength) {
  // Two buffers and 123 bytes, so the upload reads the file in at least three parts. Byte i is i*7
  // modulo 256, so a misplaced part shows.
  std::string content(2 * io_buffer_size + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(blob_file(), content);
  request({{"t", "upload"}, {"blob", blob_name}, {"url", "/api/blobs/" + blob_name}});
  ASSERT_EQ(http->requests.size(), 1u);
  const auto& r = http->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, hub_address + "/api/blobs/" + blob_name);
  EXPECT_EQ(r.authorization, "Bearer vlm_jeton");
  // The declared length equals the file size.
  EXPECT_EQ(r.length, content.size());
  EXPECT_TRUE(r.body == content);
  EXPECT_TRUE(sent().empty());  // no reply, no status
  EXPECT_EQ(erreur(), "");

  // A url that is not a plain path is refused before sending; a valid one with post_status 500
  // gives the server-error text.
  for (auto [url, error] : std::vector<std::pair<std::string, std::string>>{
           {".evil.example/x", "adresse de transfert refusée"},
           {"/api/blobs/x", "HTTP status server error (500 Internal Server Error)"}}) {
    http->requests.clear();
    // Set for both passes, though the first pass never reaches the hub.
    http->post_status = 500;
    request({{"t", "upload"}, {"blob", blob_name}, {"url", url}});
    EXPECT_EQ(erreur(), error);
  }
  http->requests.clear();
  // Logged out, an upload is refused before any request.
  log_out();
  request({{"t", "upload"}, {"blob", blob_name}, {"url", "/api/blobs/x"}});
  EXPECT_EQ(erreur(), "non connecté");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(StorageRequestTest, DeleteAnswersEvenWhenThereIsNothingToRemove) {
  write_file(blob_file(), "12345");
  storage->counters.replace(5, 0);  // the count is already 0: it stays there
  request({{"t", "delete"}, {"blob", blob_name}});
  EXPECT_FALSE(fs::exists(blob_file()));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"deleted", "storage"}));
  EXPECT_EQ(dump_compact(messages[0]), R"({"blob":")" + blob_name + R"(","t":"deleted"})");
  // used drops by 5 to 0, and count stays at 0 instead of going below it.
  EXPECT_EQ(storage->counters.used(), 0u);
  EXPECT_EQ(storage->counters.count(), 0u);

  // Counters that must not move through the deletes below.
  storage->counters.replace(50, 5);
  log_out();
  // A missing blob, a refused name and storage off, all while logged out: each one still answers
  // deleted and storage.
  for (auto [on, name] :
       std::vector<std::pair<bool, std::string>>{{true, blob_name}, {true, "../x/y"}, {false, blob_name}}) {
    set_storage(on, chosen().string());
    request({{"t", "delete"}, {"blob", name}});
    EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"deleted", "storage"})) << name;
  }
  // None of them changed the counters or showed an error.
  EXPECT_EQ(storage->counters.used(), 50u);
  EXPECT_EQ(storage->counters.count(), 5u);
  EXPECT_EQ(erreur(), "");
}

TEST_F(StorageRequestTest, ALaterSuccessKeepsTheLastErrorAndUnknownKindsDoNothing) {
  // A bad name sets the shown error.
  request({{"t", "prove"}, {"blob", "x"}});
  EXPECT_EQ(erreur(), "nom refusé");
  write_file(blob_file(), "z");
  request({{"t", "prove"}, {"blob", blob_name}, {"nonce", ""}});
  EXPECT_EQ(only_reply("proof")["blob"], blob_name);
  // The successful proof leaves the earlier error in place.
  EXPECT_EQ(erreur(), "nom refusé");

  // An unknown kind and a message with no kind both send nothing and leave the error as it was.
  request({{"t", "list"}, {"blob", blob_name}});
  request({{"blob", blob_name}});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(erreur(), "nom refusé");
}

}  // namespace

namespace {

// Adds a fetch that never finishes, plus helpers to build proofs and to count log warnings, for
// the tests on held requests.
class HeldRequestTest : public StorageRequestTest {
 protected:
  // A fetch of the blob whose body never ends: it holds the blob's lock, so
  // every later request on the blob waits behind it.
  void hold_the_blob() {
    FakeAnswer stalled;
    // Two of the four announced bytes arrive, then the read stalls.
    stalled.chunks = {"12"};
    stalled.stall = true;
    serve(blob_name, std::move(stalled));
    spawn_storage_request(storage, fetch("1234"));
    // settle lets the fetch reach its stalled read before the test goes on.
    settle();
  }
  // A proof of the blob with nonce 00; extra adds or replaces keys.
  Json prove(Json extra = Json::object()) {
    Json m = {{"t", "prove"}, {"blob", blob_name}, {"nonce", "00"}};
    m.update(extra);
    return m;
  }
  std::size_t warnings_about(const LogCapture& log, std::string_view text) {
    const auto lines = log.lines();
    // Counts lines that start with warning and contain text, so that a single warning per run of
    // refusals can be checked.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("warning") && line.find(text) != std::string::npos;
    }));
  }
};

// A hub that sends proofs (or anything) faster than they end: what is held
// stays within its count and bytes, the rest is refused as its kind fails,
// the log and the page hear of it once per run, and the session's end ends
// everything it brought. The fields a request does not read are not held.
TEST_F(HeldRequestTest, RequestsBeyondTheBoundAreRefusedAndEndWithTheirSession) {
  write_file(blob_file(), "contenu");
  // 1 MiB nonces make each proof heavy, so the byte bound limits how many are held before the
  // count bound does.
  const std::string mib_nonce(1 << 20, 'a');
  // 8 MiB under a key that no request reads.
  const std::string padding(8 << 20, 'p');
  struct Case {
    std::string label;
    Json extra;
    std::size_t proofs;
    std::size_t admitted;  // the stalled fetch aside
  };
  // For small proofs, the count bound admits max_held_requests - 1 proofs beside the stalled
  // fetch. With 1 MiB nonces, the byte bound admits 15 of 20. With the pad, all 20 fit, because
  // the padding is not held.
  const std::vector<Case> cases = {
      {"small proofs", Json::object(), max_held_requests + 10, max_held_requests - 1},
      {"1 MiB nonces", {{"nonce", mib_nonce}}, 20, 15},
      {"8 MiB under a key nobody reads", {{"pad", padding}}, 20, 20},
  };
  // The room with nothing held, to compare against once the session has ended.
  const auto room = run(storage_room(*storage, store()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Captures the storage log for this case only.
    LogCapture log(log::storage());
    HeldRequests& held = storage->held_requests();
    hold_the_blob();
    ASSERT_EQ(held.count(), 1u);
    // Every proof waits behind the stalled fetch's lock, so none ends and each one admitted stays
    // held.
    for (std::size_t i = 0; i < c.proofs; ++i) spawn_storage_request(storage, prove(c.extra));
    // A fetch beyond the bound is answered at once.
    const bool full = c.admitted < c.proofs;
    // A fetch on another blob after the bound is reached gets a stored refusal; refused proofs
    // answer nothing, as failed proofs do.
    if (full) spawn_storage_request(storage, fetch("x", c.extra, "repo/data/" + hex64('b')));
    settle();
    // The stalled fetch plus those admitted.
    EXPECT_EQ(held.count(), 1 + c.admitted);
    EXPECT_LE(held.bytes(), max_held_request_bytes);
    auto messages = sent();
    if (full) {
      ASSERT_EQ(kinds(messages), std::vector<std::string>{"stored"});
      EXPECT_EQ(messages[0]["msg"], std::string(too_many_requests_text));
      EXPECT_EQ(erreur(), too_many_requests_text);
      EXPECT_EQ(warnings_about(log, too_many_requests_text), 1u) << "one line for the run of refusals";
    } else {
      EXPECT_TRUE(messages.empty());
    }

    // end_session_requests reports how many held requests it ended, which here is all of them.
    EXPECT_EQ(end_session_requests(*storage), held.count());
    settle();
    EXPECT_EQ(held.count(), 0u);
    EXPECT_EQ(held.bytes(), 0u);
    EXPECT_TRUE(sent().empty()) << "nothing more for a hub that is gone";
    EXPECT_EQ(storage->blob_locks().entries(), 0u);
    EXPECT_EQ(storage->transfer_turns().available(), max_transfers_at_once);
    EXPECT_EQ(run(storage_room(*storage, store())), room) << "the ended fetch's claim is back";

    // The next session's requests are held and answered again.
    request(prove());
    // Nonce 00 decodes to one zero byte, hashed before the content.
    EXPECT_EQ(only_reply("proof")["hash"], sha256_hex(std::string(1, '\0') + "contenu"));
    // Drops answers left over from this case.
    http->answers.clear();
  }
  // A delete runs to its end past its session: it is the hub's to rely on.
  hold_the_blob();
  // A delete queued behind the stalled fetch.
  spawn_storage_request(storage, {{"t", "delete"}, {"blob", blob_name}});
  settle();
  // Only the fetch is counted as ended; the delete goes on.
  EXPECT_EQ(end_session_requests(*storage), 1u);
  settle();
  // The delete runs once the fetch lets go of the blob, and still answers.
  EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"deleted", "storage"}));
  EXPECT_FALSE(fs::exists(blob_file()));
}

// At most max_transfers_at_once fetches hold a connection; the others wait
// their turn with none, and every one of them is stored in the end.
TEST_F(HeldRequestTest, FetchesWaitForATurnAndAllComplete) {
  HeldRequests& held = storage->held_requests();
  // One more than three times the number of turns, so some fetches must wait.
  constexpr std::size_t fetches = 3 * max_transfers_at_once + 1;
  // 64-character names that differ in their last two hex digits; for example 17 ends in c11. This
  // works for i below 256.
  auto name_of = [](std::size_t i) {
    const char* digits = "0123456789abcdef";
    return "repo/data/" + std::string(62, 'c') + digits[i / 16] + digits[i % 16];
  };

  // Bodies that never end: the turns stay taken.
  for (std::size_t i = 0; i < fetches; ++i) {
    FakeAnswer stalled;
    stalled.chunks = {"12"};
    stalled.stall = true;
    serve(name_of(i), std::move(stalled));
    spawn_storage_request(storage, fetch("1234", {}, name_of(i)));
  }
  settle();
  // Fetches waiting for a turn count as held too.
  EXPECT_EQ(held.count(), fetches);
  // Only the fetches with a turn have asked the hub.
  EXPECT_EQ(http->requests.size(), max_transfers_at_once);
  EXPECT_EQ(http->reading, static_cast<int>(max_transfers_at_once));
  // The rest wait for a turn without holding a connection.
  EXPECT_EQ(storage->transfer_turns().waiting(), fetches - max_transfers_at_once);
  // Ending the session ends waiters and readers alike, and gives every turn back.
  EXPECT_EQ(end_session_requests(*storage), fetches);
  settle();
  EXPECT_EQ(held.count(), 0u);
  EXPECT_EQ(http->reading, 0);
  EXPECT_EQ(storage->transfer_turns().available(), max_transfers_at_once);
  EXPECT_TRUE(sent().empty());

  // Bodies in several pieces, each read yielding to the loop: the fetches interleave.
  http->requests.clear();
  http->answers.clear();
  http->most_reading = 0;
  for (std::size_t i = 0; i < fetches; ++i) {
    // 3000 bytes of one letter per fetch, served in three pieces.
    const std::string body(3000, static_cast<char>('a' + i % 26));
    serve(name_of(i), FakeAnswer{200, {body.substr(0, 1000), body.substr(1000, 1000), body.substr(2000)}, {}, {}});
    spawn_storage_request(storage, fetch(body, {}, name_of(i)));
  }
  settle();
  const auto replies = velmora::testing::stored_replies(sent());
  EXPECT_EQ(replies.ok, fetches);
  EXPECT_TRUE(replies.refusals.empty()) << replies.refusals.front();
  // The turns were all taken at some point, but never exceeded.
  EXPECT_EQ(http->most_reading, static_cast<int>(max_transfers_at_once));
  EXPECT_EQ(storage->counters.count(), fetches);
  EXPECT_EQ(held.count(), 0u);
}

// A delete waits for the operation on its blob, but not for ever: past the
// bound it removes the blob and answers while the fetch goes on. Behind an
// operation that ends in time it waits, then removes what that one left.
TEST_F(HeldRequestTest, ADeleteWaitsForItsBlobOnlySoLong) {
  using namespace std::chrono_literals;
  write_file(blob_file(), "ancien");
  // A 6-byte old blob, counted.
  storage->counters.replace(6, 1);
  hold_the_blob();
  // The delete waits behind the stalled fetch.
  spawn_storage_request(storage, {{"t", "delete"}, {"blob", blob_name}});
  settle();
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(clock.next_wake_in());
  // Its wait is the pending timer, set to delete_wait_limit.
  EXPECT_EQ(*clock.next_wake_in(), delete_wait_limit);
  // One second short of the limit, the delete is still waiting.
  clock.advance(io, delete_wait_limit - 1s);
  EXPECT_TRUE(sent().empty());
  // At the limit, it removes the blob and answers although the fetch still holds the blob.
  clock.advance(io, 1s);
  EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"deleted", "storage"}));
  EXPECT_FALSE(fs::exists(blob_file()));
  EXPECT_EQ(storage->counters.used(), 0u);
  EXPECT_EQ(storage->counters.count(), 0u);
  EXPECT_EQ(storage->held_requests().count(), 1u) << "the fetch goes on";
  // Ends the fetch still stalled from above.
  EXPECT_EQ(end_session_requests(*storage), 1u);
  settle();

  const std::string body = "nouveau";
  serve(blob_name, body);
  // A fetch that ends in time, with a delete queued behind it.
  spawn_storage_request(storage, fetch(body));
  spawn_storage_request(storage, {{"t", "delete"}, {"blob", blob_name}});
  settle();
  // The fetch lets its blob go before its own replies leave: the delete's may come between them.
  auto replies = kinds(sent());
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"deleted", "storage", "storage", "stored"}));
  // The delete ran after the fetch and removed what the fetch stored.
  EXPECT_FALSE(fs::exists(blob_file()));
  EXPECT_EQ(storage->counters.count(), 0u);
  EXPECT_FALSE(clock.next_wake_in()) << "no wait left behind";
}

}  // namespace
