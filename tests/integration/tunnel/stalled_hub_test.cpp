#include "integration/tunnel/fixture.h"

#include <algorithm>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// What the session's queue may hold past its bound: a reply or two that were
// on their way when it filled (each about a request's id).
constexpr std::size_t queue_slack = 4 * (DeafHub::id_size + 1024);

// A hub that sends requests and never reads: whether the service is off, on
// and quick, or on and silent (every request it takes waits for its answer),
// the launcher stops reading the hub once its queue towards the hub is full,
// with the queue at its bound and at most max_held_requests held; stall_limit
// without a byte taken ends the session, and the supervisor connects again
// after its usual back-off. Over three such sessions (about seven minutes of
// virtual time) nothing grows.
TEST_F(TunnelTest, AHubThatNeverReadsHoldsBoundedMemoryAndIsLeftAfterAMinute) {
  const TestCa ca = TestCa::create();
  SilentServer silent;
  struct Case {
    const char* what;
    bool ready;
    bool silent_service;
  };
  const Case cases[] = {
      {"service off: every request is refused", false, false},
      {"service on and quick", true, false},
      {"service on and silent", true, true},
  };
  ollama->script().on("GET", "/", devhub::Reply::text(200, "ok"));
  auto client = net::HttpClient::create(io.get_executor(), net::ClientOptions{.extra_roots = {ca.ca_cert_pem}});
  ASSERT_TRUE(client) << client.error();
  http = std::move(*client);
  AsyncSemaphore& turns = *tunnel_links.turns;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeafHub deaf(ca);
    HubLinkTest::make_core(deaf.url());
    tunnel::TunnelLinks links_of_case = tunnel_links;
    if (c.silent_service) links_of_case.ollama_port = silent.port();
    // Running requests that wait for the service itself, not for room.
    const std::size_t held_by_the_service = c.silent_service ? tunnel::max_running_requests : 0;
    tunnel_link = registry_with(links_of_case);
    store->set_stored(DeviceToken{test_token, hub_origin(deaf.url())});
    gpu->llm_ready = c.ready;
    start_supervisor();

    auto sender = [&] { return core->hub_sender.get(); };
    auto held = [&] { return tunnel_link->running_requests() + tunnel_link->replaced_requests(); };
    Duration pause = hub::first_backoff;
    for (std::size_t session = 1; session <= 3; ++session) {
      SCOPED_TRACE(session);
      ASSERT_TRUE(run_until([&] { return deaf.connections() == session && sender().has_value(); }));
      // Full: the queue is over its bound and the session's reader waits for
      // room (the one room waiter besides the requests that wait to answer).
      ASSERT_TRUE(run_until([&] {
        auto s = sender();
        if (!s || s->queued_bytes() <= hub_queue_limit || turns.waiting() + held_by_the_service > held()) return false;
        return s->waiting_for_room() == 1 + held() - turns.waiting() - held_by_the_service;
      })) << "queued "
          << (sender() ? sender()->queued_bytes() : 0) << " bytes, " << (sender() ? sender()->waiting_for_room() : 0)
          << " waiting for room, " << held() << " held, " << turns.waiting() << " waiting for a turn";
      ManualClock::settle(io);
      EXPECT_LE(sender()->queued_bytes(), hub_queue_limit + queue_slack);
      EXPECT_LE(held(), tunnel::max_held_requests);
      EXPECT_LE(gpu->in_flight.load(), tunnel::max_held_requests);
      if (c.silent_service) {
        EXPECT_EQ(held(), tunnel::max_held_requests) << "the rest were refused";
        EXPECT_EQ(turns.waiting(), tunnel::max_held_requests - tunnel::max_running_requests);
      }

      // The first sample saw the announcement go out: no end before a
      // ping period past the limit.
      const std::size_t queued = sender()->queued_bytes(), held_before = held();
      advance(hub::stall_limit);
      EXPECT_EQ(snapshot().connexion, ConnectionState::connecte);
      ASSERT_TRUE(sender().has_value());
      EXPECT_EQ(sender()->queued_bytes(), queued) << "nothing more was read meanwhile (pings weigh nothing)";
      EXPECT_EQ(held(), held_before);
      advance(20s);
      ASSERT_TRUE(run_until([&] { return !sender().has_value() && clock.sleepers() == 1; }));
      EXPECT_EQ(snapshot().connexion, ConnectionState::hors_ligne);
      EXPECT_EQ(held(), 0u) << "the session's requests end with it";
      ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 0; }));
      EXPECT_EQ(clock.next_wake_in(), Duration(pause));
      advance(pause);
      pause = hub::next_backoff(std::chrono::duration_cast<std::chrono::seconds>(pause));
    }
    ASSERT_TRUE(run_until([&] { return deaf.connections() == 4; }));
    for (const auto& t : tasks) t.abort();
    ASSERT_TRUE(
        run_until([&] { return std::ranges::all_of(tasks, [](const AbortHandle& t) { return t.finished(); }); }));
    tasks.clear();
    tunnel_link->end_session();
    tunnel_link.reset();
    ASSERT_TRUE(run_until([&] { return gpu->in_flight.load() == 0 && core.use_count() == 1; }));
  }
}

}  // namespace
}  // namespace velmora::testing
