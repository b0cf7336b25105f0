/*
 * Runs Storage against a real development hub over TLS: fetches and uploads with the device token,
 * refused transfer addresses, concurrent fetches of one blob or many, bodies beyond the room or
 * the disk reserve, a fetch killed in a child process, a stalled hub, and many fetches under a low
 * descriptor limit. SetUp starts a fresh hub in a new temporary folder, registers the Harness's
 * token and builds a Harness on "choisi" there; TearDown drops the harness before the hub.
 * Requests either go through Harness::request, which waits for their end, or are spawned on the
 * runtime's executor to run at once; answers to the hub are read back from the harness's sent
 * messages.
 */
#include "devhub/devhub.h"
#include "integration/storage/harness.h"
#include "storage/internal.h"
#include "support/drive.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the fetch child gets the test's environment.
extern char** environ;

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velmora::testing::eventually;

// The lowercase-hex form that the fetch messages carry as "sha256".
std::string sha256_hex(std::string_view data) {
  Sha256 d;
  d.update(data.data(), data.size());
  return d.hex_digest();
}

// Each byte is the seed plus 0 to 60, so distinct seeds give distinct bodies; e.g. i=0 gives seed,
// i=1 gives seed+31 and i=2 gives seed+1.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 251) % 61);
  return s;
}

// Reads the whole file as raw bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a blob deep in the store can be written directly.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Waits for a condition another thread or process brings about; bounded so a fault cannot hang the suite.
const std::string blob_name = "repo/data/" + std::string(64, 'd');
// The hub path of blob_name, used by fetch unless another address is given.
const std::string blob_url = "/api/sauvegarde/" + blob_name;

class StorageHubTest : public ::testing::Test {
 protected:
  // mkdtemp makes a unique folder per test; the token added to the hub is the one the Harness
  // sends as its bearer.
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-storage-hub-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    tmp = tmpl;
    auto started = devhub::DevHub::start(devhub::DevHub::Options{0, false, false});
    ASSERT_TRUE(started) << started.error();
    hub = std::move(*started);
    hub->add_token("vlm_jeton-de-test");
    harness = std::make_unique<Harness>(hub->url(), hub->ca_pem(), tmp / "choisi");
  }
  // Errors while removing the temporary folder are ignored.
  void TearDown() override {
    harness.reset();
    hub.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  fs::path store() const { return tmp / "choisi" / "Velmora-sauvegarde"; }
  // blob_path's result is dereferenced unchecked, so the name given must be one it accepts.
  fs::path blob_file() const { return *blob_path(store(), blob_name); }
  // The size and digest describe the content the hub is expected to send; the hub may be scripted
  // to send something else.
  Json fetch(const std::string& content, std::string url = blob_url) const {
    return {{"t", "fetch"},
            {"blob", blob_name},
            {"url", std::move(url)},
            {"size", content.size()},
            {"sha256", sha256_hex(content)}};
  }
  // Takes the messages sent so far and returns the first "stored" one, or null when there is none.
  Json stored_reply() {
    for (auto& m : harness->sent())
      if (m["t"] == "stored") return m;
    return nullptr;
  }

  fs::path tmp;
  std::unique_ptr<devhub::DevHub> hub;
  std::unique_ptr<Harness> harness;
};

// 3 MiB and 17 bytes, so the body is not a whole number of any power-of-two buffer; one GET
// carries the bearer token, and the used counter grows by exactly the size.
TEST_F(StorageHubTest, FetchesABlobFromTheHubWithTheDeviceToken) {
  const auto content = pattern(3 * 1024 * 1024 + 17, 'A');
  hub->put_blob(blob_name, content);
  harness->request(fetch(content));
  EXPECT_EQ(stored_reply(), (Json{{"t", "stored"}, {"blob", blob_name}, {"ok", true}}));
  EXPECT_TRUE(read_file(blob_file()) == content);
  auto gets = hub->journal().requests_to(blob_url);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer vlm_jeton-de-test");
  EXPECT_EQ(harness->storage->counters.used(), content.size());
}

// The hub has no such blob: the 404 is reported, and not even the "repo" folder is made.
TEST_F(StorageHubTest, AMissingBlobOnTheHubCreatesNothing) {
  harness->request(fetch("absent"));
  EXPECT_EQ(
      stored_reply(),
      (Json{{"t", "stored"}, {"blob", blob_name}, {"ok", false}, {"msg", "HTTP status client error (404 Not Found)"}}));
  EXPECT_FALSE(fs::exists(store() / "repo"));
}

// Each address is refused: '//evil.example/x' names another host, and the others lack a plain
// single-slash path. The journal is cleared per case, and neither the fetch nor the upload may
// reach the hub.
TEST_F(StorageHubTest, AHostileUrlSendsNothingAnywhere) {
  for (std::string url : {".evil.example/x", "//evil.example/x", "/\\evil.example/x", "@evil.example/x", ""}) {
    hub->clear_journal();
    harness->request(fetch("x", url));
    EXPECT_EQ(stored_reply()["msg"], "adresse de transfert refusée") << url;
    harness->request({{"t", "upload"}, {"blob", blob_name}, {"url", url}});
    EXPECT_TRUE(hub->journal().requests.empty()) << url;
  }
}

// The body goes out as one POST whose Content-Length is the file's size; an upload sends no
// message back to the host.
TEST_F(StorageHubTest, UploadStreamsTheFileWithItsLength) {
  const auto content = pattern(2 * 1024 * 1024 + 5, 'u');
  write_file(blob_file(), content);
  harness->request({{"t", "upload"}, {"blob", blob_name}, {"url", blob_url}});
  EXPECT_TRUE(hub->uploaded_blob(blob_name) == content);
  auto posts = hub->journal().requests_to(blob_url);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer vlm_jeton-de-test");
  EXPECT_TRUE(harness->sent().empty());
}

// The hub answers the first GET with body a and the second with b, both in 256 KiB chunks 5 ms
// apart so the transfers overlap; with no digest either body is acceptable, but only whole, and
// counted once.
TEST_F(StorageHubTest, TwoConcurrentFetchesOfOneBlobStoreOneOfTheBodies) {
  const auto a = pattern(2 * 1024 * 1024, 'a'), b = pattern(2 * 1024 * 1024, 'B');
  auto chunked = [](const std::string& body) {
    devhub::Reply r;
    for (std::size_t i = 0; i < body.size(); i += 256 * 1024) r.chunks.push_back(body.substr(i, 256 * 1024));
    r.chunk_delay = 5ms;
    return r;
  };
  hub->script().on_sequence("GET", blob_url, {chunked(a), chunked(b)});
  Json without_digest = fetch(a);
  without_digest.erase("sha256");
  auto first =
      asio::co_spawn(harness->runtime.executor(),
                     storage_request_task(harness->storage, "fetch", blob_name, without_digest), asio::use_future);
  auto second =
      asio::co_spawn(harness->runtime.executor(),
                     storage_request_task(harness->storage, "fetch", blob_name, without_digest), asio::use_future);
  ASSERT_EQ(first.wait_for(1min), std::future_status::ready);
  ASSERT_EQ(second.wait_for(1min), std::future_status::ready);
  const auto stored = read_file(blob_file());
  EXPECT_TRUE(stored == a || stored == b) << "the stored file mixes the two bodies";
  EXPECT_EQ(hub->journal().requests_to(blob_url).size(), 2u);
  EXPECT_EQ(harness->storage->counters.count(), 1u);
}

// A hub sends far more than it announced or than the quota leaves: the body
// is cut off where the room ends, and neither the blob nor a ".part" remains.
TEST_F(StorageHubTest, ABodyBeyondTheRoomIsCutOff) {
  // 20 MiB is sent whatever size was announced.
  devhub::Reply flood;
  for (int i = 0; i < 20; ++i) flood.chunks.push_back(pattern(1024 * 1024, static_cast<char>('a' + i)));
  hub->script().on("GET", blob_url, flood);
  struct Case {
    const char* label;
    std::uint64_t quota_go;
    std::uint64_t volume_free;
    std::uint64_t size;
  };
  // quota_go is in units of 10^9 bytes: with 100 the volume's 4 MiB above the reserve is the
  // limit; with 0 the quota is.
  for (const Case& c : {Case{"announced 10 bytes, 4 MiB of room", 100, disk_reserve + (4 << 20), 10},
                        Case{"quota 0", 0, std::uint64_t(1) << 40, 0}}) {
    SCOPED_TRACE(c.label);
    harness->host.settings.quota_go = c.quota_go;
    harness->volume_free = c.volume_free;
    Json message = fetch("0123456789");
    message["size"] = c.size;
    harness->request(message);
    EXPECT_EQ(stored_reply()["msg"], "plus assez de place");
    EXPECT_FALSE(fs::exists(blob_file()));
    EXPECT_EQ(velmora::testing::bytes_under(store()), 0u) << "nothing of the body stays on disk";
    // At no reading did the folder hold more than the volume allowed above the reserve.
    EXPECT_LE(harness->most_held.load(), c.volume_free - disk_reserve);
    EXPECT_EQ(harness->storage->counters.used(), 0u);
  }
}

// Fetches at once on the runtime's threads, with no size announced: each body
// fits in the room alone, together they do not. The reserve holds, and what
// is kept is whole and counted.
TEST_F(StorageHubTest, FetchesAtOnceKeepTheDiskReserve) {
  // Four 3 MiB bodies against 7 MiB of room: two fit at 6 MiB, three would need 9.
  constexpr std::uint64_t mib = 1 << 20;
  constexpr std::uint64_t room = 7 * mib;
  // The harness subtracts what the folder holds, so free space starts at the reserve plus 7 MiB.
  harness->volume_free = disk_reserve + room;
  std::vector<std::future<void>> fetches;
  for (char c : {'1', '2', '3', '4'}) {
    const auto name = "repo/data/" + std::string(64, c);
    const auto body = pattern(3 * mib, c);
    devhub::Reply reply;
    for (std::size_t i = 0; i < body.size(); i += 256 * 1024) reply.chunks.push_back(body.substr(i, 256 * 1024));
    reply.chunk_delay = 2ms;
    hub->script().on("GET", "/api/sauvegarde/" + name, reply);
    Json message = {{"t", "fetch"}, {"blob", name}, {"url", "/api/sauvegarde/" + name}, {"sha256", sha256_hex(body)}};
    fetches.push_back(asio::co_spawn(harness->runtime.executor(),
                                     storage_request_task(harness->storage, "fetch", name, message), asio::use_future));
  }
  for (auto& f : fetches) ASSERT_EQ(f.wait_for(1min), std::future_status::ready);

  // Splits the "stored" answers into a count of successes and the texts of refusals.
  const auto replies = velmora::testing::stored_replies(harness->sent());
  for (const auto& refusal : replies.refusals) EXPECT_EQ(refusal, "plus assez de place");
  const auto stored = replies.ok;
  EXPECT_EQ(stored + replies.refusals.size(), 4u);
  EXPECT_GE(stored, 1u);  // at most two fit, and the reserve says how many
  EXPECT_LE(harness->most_held.load(), room);
  for (auto& e : fs::recursive_directory_iterator(store()))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  // The disk holds exactly the stored bodies: refused fetches left no bytes.
  EXPECT_EQ(velmora::testing::bytes_under(store()), stored * 3 * mib);
  auto blobs = scan_store(store());
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->size(), stored);
  EXPECT_EQ(harness->storage->counters.count(), stored);
  EXPECT_EQ(harness->storage->counters.used(), stored * 3 * mib);
}

// An older blob is in place; the new body is 24 chunks of 256 KiB, 6 MiB in all.
TEST_F(StorageHubTest, AFetchKilledMidTransferLeavesNoWrongBlob) {
  const auto old_content = pattern(10'000, 'o');
  write_file(blob_file(), old_content);
  const auto content = pattern(24 * 256 * 1024, 'n');
  devhub::Reply slow;
  for (std::size_t i = 0; i < content.size(); i += 256 * 1024) slow.chunks.push_back(content.substr(i, 256 * 1024));
  slow.chunk_delay = 200ms;  // about five seconds in all: time to be killed halfway
  hub->script().on("GET", blob_url, slow);
  const auto ca = tmp / "ca.pem";
  // The child reads the hub's CA from this file.
  ASSERT_TRUE(hub->write_ca(ca));

  const std::string hub_url = hub->url(), ca_file = ca.string(), dossier = (tmp / "choisi").string(),
                    message = dump_compact(fetch(content));
  // posix_spawn takes non-const char pointers, hence the casts; the array ends with the null it
  // needs.
  std::vector<char*> args = {const_cast<char*>(VELMORA_FETCH_CHILD), const_cast<char*>(hub_url.c_str()),
                             const_cast<char*>(ca_file.c_str()),     const_cast<char*>(dossier.c_str()),
                             const_cast<char*>(message.c_str()),     nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, VELMORA_FETCH_CHILD, nullptr, nullptr, args.data(), environ), 0);
  // The fetch's temporary file: "<file>.<random>.part" beside the blob.
  const auto part_sizes = [&] {
    std::vector<std::uintmax_t> sizes;
    std::error_code ec;
    for (auto it = fs::directory_iterator(blob_file().parent_path(), ec); !ec && it != fs::directory_iterator(); ++it)
      if (it->path().string().ends_with(".part")) sizes.push_back(it->file_size(ec));
    return sizes;
  };
  // Waits until exactly one part file exists and holds some but not all of the body.
  const bool writing = eventually([&] {
    auto sizes = part_sizes();
    return sizes.size() == 1 && sizes[0] > 0 && sizes[0] < content.size();
  });
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  // Checked only after the kill and waitpid, so a failed wait still leaves no running child.
  ASSERT_TRUE(writing) << "the child never wrote part of the body";
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  // Every listed blob holds whole content: here the old one, still in place.
  auto blobs = scan_store(store());
  ASSERT_TRUE(blobs);
  // The scan lists only the old blob at its old size.
  ASSERT_EQ(blobs->size(), 1u);
  EXPECT_EQ((*blobs)[0], (BlobEntry{blob_name, old_content.size()}));
  EXPECT_TRUE(read_file(blob_file()) == old_content);
  EXPECT_TRUE(part_sizes().empty()) << "the scan cleared the left-over part";

  // And the hub can ask again.
  hub->script().clear();
  // The hub now serves the new content whole, without the slow script.
  hub->put_blob(blob_name, content);
  harness->request(fetch(content));
  EXPECT_EQ(stored_reply()["ok"], true);
  EXPECT_TRUE(read_file(blob_file()) == content);
}

// A hub that stops sending mid-body: the fetch fails once nothing has moved
// for its bound (2 s here), its room comes back, the next fetch is stored, and
// a delete that waited for the blob is answered. A hub that sends slowly but
// steadily is not cut.
TEST_F(StorageHubTest, AStalledFetchFailsAndGivesItsRoomBackButASlowOneGoesOn) {
  // Rebuilt with a 2 s stall bound; the old harness is dropped first.
  harness.reset();
  harness = std::make_unique<Harness>(hub->url(), hub->ca_pem(), tmp / "choisi", 2s);
  // 10 units give 10'000'000'000 bytes of room.
  harness->host.settings.quota_go = 10;
  std::atomic<bool> release{false};
  devhub::Reply stalled;
  stalled.chunks = {std::string(1000, 's'), std::string(1000, 't')};
  // The first chunk passes at once; the second waits for release, so the body stalls after 1000
  // bytes.
  stalled.chunk_gate = [&release](std::size_t i) { return i == 0 || release.load(); };
  hub->script().on("GET", blob_url, stalled);
  // The announced 9.5 GB is held against the room, leaving 500'000'000 bytes as read below.
  Json announced = {{"t", "fetch"}, {"blob", blob_name}, {"url", blob_url}, {"size", 9'500'000'000ULL}};
  auto fetching =
      asio::co_spawn(harness->runtime.executor(), storage_request_task(harness->storage, "fetch", blob_name, announced),
                     asio::use_future);
  ASSERT_TRUE(eventually([&] { return hub->journal().requests_to(blob_url).size() == 1; }));
  EXPECT_EQ(harness->run(storage_room(*harness->storage, store())), 500'000'000u);
  // A delete of the same blob, sent while the fetch still runs.
  const Json removal = {{"t", "delete"}, {"blob", blob_name}};
  auto deleting =
      asio::co_spawn(harness->runtime.executor(), storage_request_task(harness->storage, "delete", blob_name, removal),
                     asio::use_future);
  // The gate is released before asserting, so a failed wait never leaves the hub's handler stuck.
  const bool fetch_ended = fetching.wait_for(1min) == std::future_status::ready;
  release = true;
  ASSERT_TRUE(fetch_ended);
  ASSERT_EQ(deleting.wait_for(1min), std::future_status::ready);
  // The stored answer must report failure with a message beginning "Operation too slow".
  std::vector<std::string> kinds;
  for (auto& m : harness->sent()) {
    kinds.push_back(m["t"]);
    if (m["t"] == "stored") {
      EXPECT_EQ(m["ok"], false);
      EXPECT_TRUE(m["msg"].get<std::string>().starts_with("Operation too slow")) << m;
    }
  }
  std::sort(kinds.begin(), kinds.end());  // the delete may answer before the fetch's failure is sent
  EXPECT_EQ(kinds, (std::vector<std::string>{"deleted", "storage", "stored"}));
  // With the fetch ended, the full 10'000'000'000 bytes come back.
  EXPECT_EQ(harness->run(storage_room(*harness->storage, store())), 10'000'000'000u);

  const std::string next_name = "repo/data/" + std::string(64, 'e');
  const std::string next_url = "/api/sauvegarde/" + next_name;
  // 2000 bytes in 20 chunks of 100, 250 ms apart: each gap stays below the 2 s bound.
  const auto steady_body = pattern(20 * 100, 'q');
  devhub::Reply steady;
  for (std::size_t i = 0; i < steady_body.size(); i += 100) steady.chunks.push_back(steady_body.substr(i, 100));
  steady.chunk_delay = 250ms;  // five seconds in all, well past the bound
  hub->script().on("GET", next_url, steady);
  harness->request({{"t", "fetch"},
                    {"blob", next_name},
                    {"url", next_url},
                    {"size", 1'000'000'000},
                    {"sha256", sha256_hex(steady_body)}});
  EXPECT_EQ(stored_reply(), (Json{{"t", "stored"}, {"blob", next_name}, {"ok", true}}));
  EXPECT_EQ(harness->storage->counters.used(), steady_body.size());
}

// Lowers the soft limit on open descriptors for one scope.
class LoweredDescriptorLimit {
 public:
  // The soft limit cannot exceed the hard limit, so it is capped there; copying is deleted so the
  // saved limit is restored once.
  explicit LoweredDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Counts this process's descriptors whose link reads "socket:...".
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Far more slow fetches at once than the process has descriptors for: they
// take turns, each with a connection and a file only during its own, so none
// fails for want of descriptors and every one is stored; the connections kept
// afterwards are no more than ran at once.
TEST_F(StorageHubTest, ManySlowFetchesAtOnceUnderALowDescriptorLimitAllComplete) {
  // 200 fetches against a limit of 128 descriptors.
  constexpr std::size_t fetches = 200;
  // 62 'f' and two hex digits of i make a 64-character name; e.g. i=199 ends in "c7".
  auto name_of = [](std::size_t i) {
    const char* digits = "0123456789abcdef";
    return "repo/data/" + std::string(62, 'f') + digits[i / 16] + digits[i % 16];
  };
  std::vector<Json> messages;
  for (std::size_t i = 0; i < fetches; ++i) {
    // Each 2000-byte body arrives in two halves 10 ms apart.
    const auto body = pattern(2000, static_cast<char>('A' + i % 50));
    devhub::Reply reply;
    reply.chunks = {body.substr(0, 1000), body.substr(1000)};
    reply.chunk_delay = 10ms;
    const auto url = "/api/sauvegarde/" + name_of(i);
    hub->script().on("GET", url, reply);
    messages.push_back(
        {{"t", "fetch"}, {"blob", name_of(i)}, {"url", url}, {"size", body.size()}, {"sha256", sha256_hex(body)}});
  }
  // Counted first, so the hub's own sockets are part of the baseline.
  const auto sockets_before = open_sockets();
  std::vector<Json> replies;
  {
    // The lowered limit holds only in this block and is restored before the checks below.
    LoweredDescriptorLimit limit(128);
    // These calls return at once; the answers are polled for below.
    for (auto& message : messages) spawn_storage_request(harness->storage, message);
    // Each poll takes the newly sent messages and keeps the "stored" ones, for up to two minutes.
    const bool answered = eventually(
        [&] {
          for (auto& m : harness->sent())
            if (m["t"] == "stored") replies.push_back(m);
          return replies.size() == fetches;
        },
        2min);
    ASSERT_TRUE(answered) << replies.size() << " of " << fetches;
  }
  const auto stored = velmora::testing::stored_replies(replies);
  EXPECT_EQ(stored.ok, fetches);
  EXPECT_TRUE(stored.refusals.empty()) << stored.refusals.front();
  // Every fetch is counted as a stored blob.
  EXPECT_EQ(harness->storage->counters.count(), fetches);
  // Each kept connection is two sockets here: the client's and the hub's.
  EXPECT_LE(open_sockets(), sockets_before + 2 * max_transfers_at_once);
}

}  // namespace
