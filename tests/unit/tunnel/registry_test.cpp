#include "tunnel/registry.h"
#include "tunnel/tunnel.h"

#include "net/websocket.h"
#include "support/hub_queue.h"
#include "util/base64.h"
#include "util/spare_buffers.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

namespace velmora::tunnel {
namespace {

// A tunnel stand-in: each request is a task that waits until aborted.
struct FakeTunnel {
  asio::io_context io;
  std::vector<std::string> started;
  std::vector<AbortHandle> handles;
  std::vector<std::string> relays_opened;
  std::vector<TunnelCall> calls;
  std::vector<AbortHandle> relay_handles;
  std::vector<std::string> refused;

  AbortHandle forever() {
    return spawn_abortable(io.get_executor(), "requête", []() -> Task<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }());
  }
  Registry::Starters starters() {
    return {
        .start_request =
            [this](TunnelCall call) {
              started.push_back(call.id);
              calls.push_back(call);
              auto handle = forever();
              handles.push_back(handle);
              return handle;
            },
        .open_relay =
            [this](TunnelCall call) {
              relays_opened.push_back(call.id);
              calls.push_back(call);
              auto handle = forever();
              relay_handles.push_back(handle);
              return handle;
            },
        .refuse_request = [this](const std::string& id) { refused.push_back(id); },
    };
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

// The requests held are bounded, replaced ones included: one beyond is
// refused under its id and starts nothing, and room comes back as they end.
TEST(TunnelRegistry, RequestsBeyondTheBoundAreRefusedAndStartNothing) {
  FakeTunnel tunnel;
  auto shared = std::make_shared<Registry>(tunnel.starters());
  Registry& link = *shared;
  auto req = [&](const std::string& id) { link.on_req(Json{{"t", "req"}, {"id", id}, {"svc", "ollama"}}); };
  for (std::size_t i = 0; i + 1 < max_held_requests; ++i) req("r" + std::to_string(i));
  req("r0");  // replaces r0's entry: the earlier one is still held
  tunnel.settle();
  EXPECT_EQ(link.running_requests() + link.replaced_requests(), max_held_requests);
  EXPECT_TRUE(tunnel.refused.empty());

  req("de trop");
  req("r1");  // a replacement would hold one more
  tunnel.settle();
  EXPECT_EQ(tunnel.refused, (std::vector<std::string>{"de trop", "r1"}));
  EXPECT_EQ(tunnel.started.size(), max_held_requests);
  link.on_cancel(Json{{"t", "cancel"}, {"id", "r1"}});
  tunnel.settle();
  EXPECT_TRUE(tunnel.handles[1].finished()) << "the entry kept under r1 is the first one";

  req("apres");
  tunnel.settle();
  EXPECT_EQ(tunnel.started.back(), "apres");
  EXPECT_EQ(tunnel.refused.size(), 2u);
  link.abort_tunnel_requests();
  tunnel.settle();
  EXPECT_EQ(link.running_requests() + link.replaced_requests(), 0u);
}

// The bodies held are bounded together too: a request whose body would pass
// the bound is refused, one without a body still fits, and a cancelled
// request gives its room back.
TEST(TunnelRegistry, RequestsWhoseBodiesWouldPassTheBoundAreRefused) {
  FakeTunnel tunnel;
  std::vector<std::string> started;
  auto starters = tunnel.starters();
  // Nothing keeps the calls: only the registry's count of their bodies remains.
  starters.start_request = [&](TunnelCall call) {
    started.push_back(call.id);
    return tunnel.forever();
  };
  auto shared = std::make_shared<Registry>(starters);
  Registry& link = *shared;
  constexpr std::size_t quarter = max_held_request_bytes / 4;
  Json request{{"t", "req"}, {"svc", "ollama"}, {"body", std::string(quarter, 'A')}};
  auto req = [&](const std::string& id, std::size_t body) {
    request["id"] = id;
    request["body"].get_ref<std::string&>().resize(body, 'A');
    link.on_req(request);
  };
  for (int i = 0; i < 4; ++i) req("r" + std::to_string(i), quarter);
  req("un octet de trop", 1);
  req("sans corps", 0);
  tunnel.settle();
  EXPECT_EQ(tunnel.refused, (std::vector<std::string>{"un octet de trop"}));
  link.on_cancel(Json{{"t", "cancel"}, {"id", "r2"}});
  tunnel.settle();
  req("apres", quarter);
  tunnel.settle();
  EXPECT_EQ(started, (std::vector<std::string>{"r0", "r1", "r2", "r3", "sans corps", "apres"}));
  link.abort_tunnel_requests();
  tunnel.settle();
}

TEST(TunnelRegistry, CancelAbortsTheRequestStoredUnderItsId) {
  FakeTunnel tunnel;
  auto shared = std::make_shared<Registry>(tunnel.starters());
  Registry& link = *shared;
  link.on_req(Json{{"t", "req"}, {"id", "r1"}, {"svc", "ollama"}});
  link.on_req(Json{{"t", "req"}, {"id", "r1"}, {"svc", "ollama"}});  // replaces the first handle
  link.on_req(Json{{"t", "req"}, {"id", "r2"}, {"svc", "comfy"}});
  tunnel.settle();
  EXPECT_EQ(tunnel.started, (std::vector<std::string>{"r1", "r1", "r2"}));
  EXPECT_EQ(link.running_requests(), 2u);

  link.on_cancel(Json{{"t", "cancel"}, {"id", "inconnu"}});
  link.on_message("cancel", Json{{"t", "cancel"}, {"id", "r1"}});
  tunnel.settle();
  EXPECT_FALSE(tunnel.handles[0].finished()) << "the replaced request can no longer be cancelled";
  EXPECT_TRUE(tunnel.handles[1].finished());
  EXPECT_FALSE(tunnel.handles[2].finished());

  link.abort_tunnel_requests();
  tunnel.settle();
  EXPECT_TRUE(tunnel.handles[2].finished());
  EXPECT_TRUE(tunnel.handles[0].finished()) << "a replaced request is still aborted with the others";
  EXPECT_EQ(link.running_requests(), 0u);
  EXPECT_EQ(link.replaced_requests(), 0u);
}

// The end of a session takes every request started in it, one replaced by a
// later "req" with its id included; the next session starts with nothing.
TEST(TunnelRegistry, EndOfSessionEndsReplacedRequests) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  link->on_req(Json{{"id", "r"}, {"svc", "ollama"}});
  link->on_req(Json{{"id", "r"}, {"svc", "ollama"}});
  link->on_req(Json{{"id", "r"}, {"svc", "comfy"}});
  tunnel.settle();
  EXPECT_EQ(link->running_requests(), 1u);
  EXPECT_EQ(link->replaced_requests(), 2u);
  link->end_session();
  tunnel.settle();
  for (const auto& handle : tunnel.handles) EXPECT_TRUE(handle.finished());
  EXPECT_EQ(link->running_requests(), 0u);
  EXPECT_EQ(link->replaced_requests(), 0u);
  // A task ending after its session (it ran past the abort) finds nothing of its own to remove.
  link->remove_request("r", tunnel.calls[0].generation);
  EXPECT_EQ(link->replaced_requests(), 0u);
}

// A task removes only the entry of its own generation: the first of two
// requests with one id, ending, leaves the second cancellable.
TEST(TunnelRegistry, RepeatedIdKeepsTheLaterEntry) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  link->on_req(Json{{"id", "r"}, {"svc", "ollama"}});
  link->on_req(Json{{"id", "r"}, {"svc", "ollama"}});
  ASSERT_EQ(tunnel.calls.size(), 2u);
  EXPECT_NE(tunnel.calls[0].generation, tunnel.calls[1].generation);
  EXPECT_EQ(link->replaced_requests(), 1u);
  link->remove_request("r", tunnel.calls[0].generation);
  EXPECT_EQ(link->running_requests(), 1u);
  EXPECT_EQ(link->replaced_requests(), 0u) << "the replaced request's own end removes it";
  link->on_cancel(Json{{"id", "r"}});
  tunnel.settle();
  EXPECT_TRUE(tunnel.handles[1].finished());
  tunnel.handles[0].abort();
  tunnel.settle();
}

// Which requests and relay channels each filter takes; a replaced request
// goes by its own service name.
TEST(TunnelRegistry, AbortFilters) {
  struct Case {
    std::optional<std::string> filter;
    // requests "a" (comfy, then replaced), "a" (ollama), "b" (comfy), "c" (no svc)
    std::vector<bool> aborted;
    bool relays_dropped;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {true, true, true, true}, true},
      {"ollama", {false, true, false, false}, false},
      {"comfy", {true, false, true, false}, true},
      {"COMFY", {false, false, false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(aucun)"));
    FakeTunnel tunnel;
    auto link = std::make_shared<Registry>(tunnel.starters());
    link->on_req(Json{{"id", "a"}, {"svc", "comfy"}});
    link->on_req(Json{{"id", "a"}, {"svc", "ollama"}});
    link->on_req(Json{{"id", "b"}, {"svc", "comfy"}});
    link->on_req(Json{{"id", "c"}});
    auto [sender, frames] = make_channel<RelayFrame>();
    ASSERT_TRUE(link->put_relay("w", 1000, sender));
    sender = {};
    link->abort_tunnel_requests(c.filter);
    tunnel.settle();
    for (std::size_t i = 0; i < c.aborted.size(); ++i) EXPECT_EQ(tunnel.handles[i].finished(), c.aborted[i]) << i;
    EXPECT_EQ(link->open_relays(), c.relays_dropped ? 0u : 1u);
    link->abort_tunnel_requests();
    tunnel.settle();
  }
}

// After a session, relays end with it, one replaced by a later "ws_open" with
// its id included: their tasks are aborted, and one that connects only
// afterwards is refused its channel.
TEST(TunnelRegistry, EndOfSessionEndsItsRelays) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  link->on_ws_open(Json{{"id", "w1"}});
  link->on_ws_open(Json{{"id", "w2"}});
  ASSERT_TRUE(link->put_relay("w1", tunnel.calls[0].generation, make_channel<RelayFrame>().first));
  link->on_ws_open(Json{{"id", "w1"}});
  ASSERT_TRUE(link->put_relay("w1", tunnel.calls[2].generation, make_channel<RelayFrame>().first));
  EXPECT_EQ(link->relay_tasks(), 3u);
  link->end_session();
  tunnel.settle();
  for (const auto& handle : tunnel.relay_handles) EXPECT_TRUE(handle.finished());
  EXPECT_EQ(link->open_relays(), 0u);
  EXPECT_FALSE(link->put_relay("w2", tunnel.calls[1].generation, make_channel<RelayFrame>().first));
  EXPECT_EQ(link->open_relays(), 0u);

  link->on_ws_open(Json{{"id", "w3"}});  // the next session's
  EXPECT_TRUE(link->put_relay("w3", tunnel.calls[3].generation, make_channel<RelayFrame>().first));
  link->remove_relay("w3", tunnel.calls[3].generation);
  EXPECT_EQ(link->relay_tasks(), 0u);
  EXPECT_EQ(link->open_relays(), 0u);
  tunnel.relay_handles[3].abort();
  tunnel.settle();
}

TEST(TunnelRegistry, RelayFramesGoToTheChannelOfTheirId) {
  auto shared = std::make_shared<Registry>();
  Registry& link = *shared;
  auto [sender, frames] = make_channel<RelayFrame>();
  ASSERT_TRUE(link.put_relay("w1", 1, sender));
  sender = {};
  link.on_message("ws_msg", Json{{"id", "w1"}, {"text", "bonjour"}});
  link.on_message("ws_msg", Json{{"id", "w1"}, {"b64", "AP8="}});
  link.on_message("ws_msg", Json{{"id", "w1"}, {"b64", "pas du base64"}});
  link.on_message("ws_msg", Json{{"id", "w1"}});
  link.on_message("ws_msg", Json{{"id", "autre"}, {"text", "perdu"}});
  link.on_message("ws_close", Json{{"id", "w1"}});
  link.on_message("ws_close", Json{{"id", "w1"}});
  link.on_message("ws_other", Json{{"id", "w1"}, {"text", "inconnu"}});

  std::vector<std::pair<RelayFrame::Kind, std::string>> got;
  while (auto f = frames.try_receive()) got.emplace_back(f->kind, f->data);
  using K = RelayFrame::Kind;
  EXPECT_EQ(got, (std::vector<std::pair<K, std::string>>{{K::text, "bonjour"},
                                                         {K::binary, std::string("\x00\xff", 2)},
                                                         {K::binary, ""},
                                                         {K::binary, ""},
                                                         {K::close, ""}}));
  EXPECT_EQ(link.open_relays(), 0u);
}

TEST(TunnelRegistry, WithoutTheTunnelItsKindsAreDropped) {
  auto link = std::make_shared<Registry>();
  link->on_req(Json{{"id", "r"}});
  link->on_ws_open(Json{{"id", "w"}});
  EXPECT_EQ(link->running_requests(), 0u);
  EXPECT_EQ(link->open_relays(), 0u);
}

// Each chunk of a body, however the client's reads cut it, becomes one whole
// masked text frame whose text is what the JSON writer would write for its
// "data" message; a reused buffer with longer content leaves no stale byte.
TEST(DataFrames, EachChunkIsTheFrameOfItsDataMessage) {
  const std::string chunks[] = {std::string("a"), std::string("ab"), std::string("\x00\xff\x7f", 3),
                                std::string(70000, '\x9c'), std::string(1000, 'z') + std::string(3, '\x01')};
  const std::string ids[] = {"r1", "a \"b\" \\ é \x01"};
  const std::size_t pieces[] = {1, 2, 4, 5, 16384, 1 << 20};  // the reads' sizes
  for (const auto& id : ids) {
    DataFrames frames(dump_compact(Json(id)));
    for (const auto& chunk : chunks) {
      for (std::size_t piece : pieces) {
        SCOPED_TRACE(std::to_string(chunk.size()) + " by " + std::to_string(piece));
        std::string frame = frames.start(chunk.size());
        for (std::size_t at = 0; at < chunk.size(); at += piece)
          frames.append(frame, std::string_view(chunk).substr(at, piece));
        frames.finish(frame);
        ASSERT_TRUE(net::is_built_frame(frame));
        ASSERT_FALSE(frames.failed());
        EXPECT_EQ(testing::built_frame_text(frame), dump_compact(Json{{"t", "data"}, {"id", id}, {"b64", base64_encode(chunk)}}));
        give_back_message_buffer(std::move(frame));
      }
    }
  }
}

// Frames finished while "res" is on its way wait and leave first, in order,
// once the request opens the writer; later ones leave as they are finished;
// after close() none leaves, whatever the client's thread still hands over.
// Until then one waiting frame holds the transfer ("res" may wait long for
// room); the session's queue decides fullness once open.
TEST(DataFrames, FramesLeaveInOrderOnlyBetweenOpenAndClose) {
  DataFrames frames(dump_compact(Json("r")));
  auto frame_of = [&](std::string_view chunk) {
    std::string frame = frames.start(chunk.size());
    frames.append(frame, chunk);
    frames.finish(frame);
    return frame;
  };
  std::vector<std::string> sent;
  std::size_t queued = 0;
  TunnelLinks links;
  links.send = [&](std::string message) {
    sent.push_back(testing::built_frame_text(message));
    return true;
  };
  links.queued_bytes = [&] { return queued; };

  EXPECT_FALSE(frames.full());
  for (std::string_view chunk : {"un", "deux"}) {
    std::string frame = frame_of(chunk);
    EXPECT_TRUE(frames.deliver(frame));
    EXPECT_TRUE(frames.full()) << "a frame waits for \"res\"";
  }
  EXPECT_TRUE(sent.empty());
  frames.open(links);
  EXPECT_FALSE(frames.full());
  std::string third = frame_of("trois");
  EXPECT_TRUE(frames.deliver(third));
  frames.close();
  std::string late = frame_of("tard");
  EXPECT_TRUE(frames.deliver(late)) << "taken, and dropped";

  std::vector<std::string> expected;
  for (std::string_view chunk : {"un", "deux", "trois"})
    expected.push_back(dump_compact(Json{{"t", "data"}, {"id", "r"}, {"b64", base64_encode(chunk)}}));
  EXPECT_EQ(sent, expected);

  DataFrames fresh(dump_compact(Json("s")));
  fresh.open(links);
  queued = hub_queue_limit;
  EXPECT_FALSE(fresh.full());
  queued = hub_queue_limit + 1;
  EXPECT_TRUE(fresh.full());
  fresh.close();
  EXPECT_FALSE(fresh.full()) << "a closed writer never holds the transfer";
}

}  // namespace
}  // namespace velmora::tunnel
