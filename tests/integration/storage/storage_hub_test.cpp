#include "devhub/devhub.h"
#include "integration/storage/harness.h"
#include "storage/internal.h"
#include "support/drive.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using velmora::testing::eventually;

std::string sha256_hex(std::string_view data) {
  Sha256 d;
  d.update(data.data(), data.size());
  return d.hex_digest();
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 251) % 61);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Waits for a condition another thread or process brings about; bounded so a fault cannot hang the suite.
const std::string blob_name = "repo/data/" + std::string(64, 'd');
const std::string blob_url = "/api/sauvegarde/" + blob_name;

class StorageHubTest : public ::testing::Test {
 protected:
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
  void TearDown() override {
    harness.reset();
    hub.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }

  fs::path store() const { return tmp / "choisi" / "Velmora-sauvegarde"; }
  fs::path blob_file() const { return *blob_path(store(), blob_name); }
  Json fetch(const std::string& content, std::string url = blob_url) const {
    return {{"t", "fetch"},
            {"blob", blob_name},
            {"url", std::move(url)},
            {"size", content.size()},
            {"sha256", sha256_hex(content)}};
  }
  Json stored_reply() {
    for (auto& m : harness->sent())
      if (m["t"] == "stored") return m;
    return nullptr;
  }

  fs::path tmp;
  std::unique_ptr<devhub::DevHub> hub;
  std::unique_ptr<Harness> harness;
};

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

TEST_F(StorageHubTest, AMissingBlobOnTheHubCreatesNothing) {
  harness->request(fetch("absent"));
  EXPECT_EQ(
      stored_reply(),
      (Json{{"t", "stored"}, {"blob", blob_name}, {"ok", false}, {"msg", "HTTP status client error (404 Not Found)"}}));
  EXPECT_FALSE(fs::exists(store() / "repo"));
}

TEST_F(StorageHubTest, AHostileUrlSendsNothingAnywhere) {
  for (std::string url : {".evil.example/x", "//evil.example/x", "/\\evil.example/x", "@evil.example/x", ""}) {
    hub->clear_journal();
    harness->request(fetch("x", url));
    EXPECT_EQ(stored_reply()["msg"], "adresse de transfert refusée") << url;
    harness->request({{"t", "upload"}, {"blob", blob_name}, {"url", url}});
    EXPECT_TRUE(hub->journal().requests.empty()) << url;
  }
}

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
  devhub::Reply flood;
  for (int i = 0; i < 20; ++i) flood.chunks.push_back(pattern(1024 * 1024, static_cast<char>('a' + i)));
  hub->script().on("GET", blob_url, flood);
  struct Case {
    const char* label;
    std::uint64_t quota_go;
    std::uint64_t volume_free;
    std::uint64_t size;
  };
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
    EXPECT_LE(harness->most_held.load(), c.volume_free - disk_reserve);
    EXPECT_EQ(harness->storage->counters.used(), 0u);
  }
}

// Fetches at once on the runtime's threads, with no size announced: each body
// fits in the room alone, together they do not. The reserve holds, and what
// is kept is whole and counted.
TEST_F(StorageHubTest, FetchesAtOnceKeepTheDiskReserve) {
  constexpr std::uint64_t mib = 1 << 20;
  constexpr std::uint64_t room = 7 * mib;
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

  const auto replies = velmora::testing::stored_replies(harness->sent());
  for (const auto& refusal : replies.refusals) EXPECT_EQ(refusal, "plus assez de place");
  const auto stored = replies.ok;
  EXPECT_EQ(stored + replies.refusals.size(), 4u);
  EXPECT_GE(stored, 1u);  // at most two fit, and the reserve says how many
  EXPECT_LE(harness->most_held.load(), room);
  for (auto& e : fs::recursive_directory_iterator(store()))
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  EXPECT_EQ(velmora::testing::bytes_under(store()), stored * 3 * mib);
  auto blobs = scan_store(store());
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->size(), stored);
  EXPECT_EQ(harness->storage->counters.count(), stored);
  EXPECT_EQ(harness->storage->counters.used(), stored * 3 * mib);
}

TEST_F(StorageHubTest, AFetchKilledMidTransferLeavesNoWrongBlob) {
  const auto old_content = pattern(10'000, 'o');
  write_file(blob_file(), old_content);
  const auto content = pattern(24 * 256 * 1024, 'n');
  devhub::Reply slow;
  for (std::size_t i = 0; i < content.size(); i += 256 * 1024) slow.chunks.push_back(content.substr(i, 256 * 1024));
  slow.chunk_delay = 200ms;  // about five seconds in all: time to be killed halfway
  hub->script().on("GET", blob_url, slow);
  const auto ca = tmp / "ca.pem";
  ASSERT_TRUE(hub->write_ca(ca));

  const std::string hub_url = hub->url(), ca_file = ca.string(), dossier = (tmp / "choisi").string(),
                    message = dump_compact(fetch(content));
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
  const bool writing = eventually([&] {
    auto sizes = part_sizes();
    return sizes.size() == 1 && sizes[0] > 0 && sizes[0] < content.size();
  });
  ::kill(child, SIGKILL);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  ASSERT_TRUE(writing) << "the child never wrote part of the body";
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  // Every listed blob holds whole content: here the old one, still in place.
  auto blobs = scan_store(store());
  ASSERT_TRUE(blobs);
  ASSERT_EQ(blobs->size(), 1u);
  EXPECT_EQ((*blobs)[0], (BlobEntry{blob_name, old_content.size()}));
  EXPECT_TRUE(read_file(blob_file()) == old_content);
  EXPECT_TRUE(part_sizes().empty()) << "the scan cleared the left-over part";

  // And the hub can ask again.
  hub->script().clear();
  hub->put_blob(blob_name, content);
  harness->request(fetch(content));
  EXPECT_EQ(stored_reply()["ok"], true);
  EXPECT_TRUE(read_file(blob_file()) == content);
}

}  // namespace
