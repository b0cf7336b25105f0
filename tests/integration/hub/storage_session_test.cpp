#include "integration/hub/fixture.h"
#include "storage/storage.h"
#include "support/storage_host.h"

#include <atomic>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// The backup store beside the session, over the session's HTTP client and the
// development hub, on the test's io_context and virtual clock.
class StorageSession : public HubLinkTest {
 protected:
  StorageSession() {
    host.hub_url = hub->url();
    host.authorization = std::string("Bearer ") + test_token;
    host.settings = {true, (dir / "choisi").string(), 100};
    storage::StorageOptions options;
    options.http = storage::make_http_transfer(http);
    options.free_space = [](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      return std::uint64_t(1) << 40;
    };
    backup =
        storage::Storage::create(host.links(io.get_executor(), blocking.get_executor(), clock), std::move(options));
    links.storage_request = [this](Json message) { storage::spawn_storage_request(backup, std::move(message)); };
    links.end_storage_session = [this] { (void)storage::end_session_requests(*backup); };
  }
  ~StorageSession() override { release = true; }

  std::uint64_t room() {
    std::optional<std::uint64_t> out;
    const auto store = dir / "choisi" / "Velmora-sauvegarde";  // the task keeps a reference to it
    asio::co_spawn(io, storage::storage_room(*backup, store), [&](std::exception_ptr, std::uint64_t r) { out = r; });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return out.value_or(0);
  }

  StorageHost host;
  std::shared_ptr<storage::Storage> backup;
  std::atomic<bool> release{false};
};

// A fetch whose body stops answers only the session that asked for it: when
// that session ends, the fetch ends too, gives its room back and sends
// nothing to the next one.
TEST_F(StorageSession, TheEndOfASessionEndsTheFetchesItBrought) {
  make_core();
  store->set_stored(hub_token());
  start_supervisor();
  ASSERT_TRUE(run_until([&] { return hub->open_agents() == 1; }));
  const auto full_room = room();

  const std::string name = "repo/data/" + std::string(64, 'b');
  const std::string url = "/api/sauvegarde/" + name;
  devhub::Reply stalled;
  stalled.chunks = {std::string(1000, 's'), std::string(1000, 't')};
  stalled.chunk_gate = [this](std::size_t i) { return i == 0 || release.load(); };
  hub->script().on("GET", url, stalled);
  hub->push({{"t", "fetch"}, {"blob", name}, {"url", url}, {"size", 2000'000'000}});
  ASSERT_TRUE(run_until([&] { return hub->journal().requests_to(url).size() == 1; }));
  EXPECT_EQ(room(), full_room - 2000'000'000);

  hub->close_agents();
  EXPECT_TRUE(run_until([&] { return room() == full_room; })) << "the fetch still holds its room";
  for (const auto& m : host.take_sent()) EXPECT_NE(m.value("t", ""), "stored") << m;
}

}  // namespace
}  // namespace velmora::testing
