#include "integration/tunnel/fixture.h"
#include "support/hub_queue.h"
#include "util/base64.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A fast service and a hub link that does not drain: the tunnel stops reading
// once the session's queue holds more than 8 MiB, and goes on, in order and
// unchanged, once the queue has drained to half that. The writer's takes
// wake it: no clock moves.
TEST_F(TunnelTest, StopsReadingWhileTheHubQueueIsFull) {
  make_core();
  auto [sender, outgoing] = make_channel<std::string>();
  core->hub_sender.set(sender);
  gpu->llm_ready = true;

  std::string body;
  std::vector<std::string> chunks;
  for (int i = 0; i < 12; ++i) {
    chunks.emplace_back(1u << 20, static_cast<char>('a' + i));
    body += chunks.back();
  }
  devhub::Reply big;
  big.chunks = chunks;
  ollama->script().on("GET", "/gros", big);
  tunnel_link->on_req(Json{{"t", "req"}, {"id", "gros"}, {"svc", "ollama"}, {"path", "/gros"}});

  // Bound on one message: a chunk of the client in Base64, with its envelope.
  const std::size_t one_message = 512u << 10;
  ASSERT_TRUE(
      run_until([&] { return sender.queued_bytes() > hub_queue_limit && sender.waiting_for_room() == 1; }));
  const std::size_t held = sender.queued_bytes();
  EXPECT_LE(held, hub_queue_limit + one_message);
  EXPECT_EQ(clock.sleepers(), 0u) << "the wait is woken, not polled";
  ManualClock::settle(io);
  EXPECT_EQ(sender.queued_bytes(), held) << "nothing more is read while the queue is full";
  EXPECT_EQ(sender.waiting_for_room(), 1u);
  EXPECT_EQ(gpu->in_flight.load(), 1u);

  // One message taken at a time, as a slow writer would: the request reads
  // on once the takes bring the queue down to half the bound, not at each
  // take below the bound.
  std::vector<Json> messages;
  bool ended = false;
  std::size_t peak = held;
  while (!ended) {
    const bool was_waiting = sender.waiting_for_room() == 1;
    auto text = outgoing.try_receive();
    if (!text) {
      ASSERT_TRUE(run_until([&] { return sender.queued() > 0; })) << "a wake was lost";
      continue;
    }
    if (was_waiting && sender.queued_bytes() > tunnel::hub_queue_resume) {
      const std::size_t left = sender.queued_bytes();
      ManualClock::settle(io);
      EXPECT_EQ(sender.queued_bytes(), left) << "read on above half the bound";
      EXPECT_EQ(sender.waiting_for_room(), 1u);
    }
    const std::string sent = queued_text(*text);
    auto message = parse_json(sent);
    ASSERT_TRUE(message) << sent.substr(0, 80);
    messages.push_back(std::move(*message));
    EXPECT_EQ(sent, dump_compact(messages.back())) << "written as every hub message is";
    ended = messages.back()["t"] == "end" || messages.back()["t"] == "error";
    ASSERT_TRUE(run_until([&] { return ended || sender.waiting_for_room() == 1 || sender.queued() > 0; }));
    peak = std::max(peak, sender.queued_bytes());
  }
  EXPECT_LE(peak, hub_queue_limit + one_message);
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["t"], "res");
  EXPECT_EQ(messages.back()["t"], "end");
  std::string received;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["t"], "data");
    received += *base64_decode(messages[i]["b64"].get<std::string>());
  }
  EXPECT_TRUE(received == body) << "the body arrives whole and in order";
  ASSERT_TRUE(run_until([&] { return tunnel_link->running_requests() == 0; }));
  EXPECT_EQ(gpu->in_flight.load(), 0u);
}

}  // namespace
}  // namespace velmora::testing
