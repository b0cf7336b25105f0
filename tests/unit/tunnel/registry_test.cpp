#include "tunnel/registry.h"
#include "tunnel/tunnel.h"

#include "net/websocket.h"
#include "support/hub_queue.h"
#include "util/base64.h"
#include "util/spare_buffers.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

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
  std::vector<std::string> relays_refused;
  std::vector<std::string> relays_ended;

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
        .refuse_relay = [this](const std::string& id) { relays_refused.push_back(id); },
        .relay_ended = [this](const std::string& id) { relays_ended.push_back(id); },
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

// The messages held are bounded together too, by all they keep: a request
// that would pass the bound is refused, one that fills it exactly is held,
// and a cancelled request gives its room back.
TEST(TunnelRegistry, RequestsThatWouldPassTheHeldBytesAreRefused) {
  FakeTunnel tunnel;
  std::vector<std::string> started;
  auto starters = tunnel.starters();
  // Nothing keeps the calls: only the registry's count of their messages remains.
  starters.start_request = [&](TunnelCall call) {
    started.push_back(call.id);
    return tunnel.forever();
  };
  auto shared = std::make_shared<Registry>(starters);
  Registry& link = *shared;
  auto request = [](const std::string& id, std::size_t body) {
    return Json{{"t", "req"}, {"id", id}, {"svc", "ollama"}, {"body", std::string(body, 'A')}};
  };
  constexpr std::size_t quarter = max_held_request_bytes / 4;
  for (int i = 0; i < 3; ++i) link.on_req(request("r" + std::to_string(i), quarter));
  const std::size_t room = max_held_request_bytes - link.held_request_bytes();
  auto filling = [&](const std::string& id, std::size_t extra) {
    return request(id, room - held_bytes(request(id, 0)) + extra);
  };
  link.on_req(filling("un octet de trop", 1));
  link.on_req(filling("juste", 0));
  EXPECT_EQ(link.held_request_bytes(), max_held_request_bytes);
  link.on_req(request("sans corps", 0));
  tunnel.settle();
  EXPECT_EQ(tunnel.refused, (std::vector<std::string>{"un octet de trop", "sans corps"}));
  link.on_cancel(Json{{"t", "cancel"}, {"id", "r2"}});
  tunnel.settle();
  link.on_req(request("apres", quarter / 2));
  tunnel.settle();
  EXPECT_EQ(started, (std::vector<std::string>{"r0", "r1", "r2", "juste", "apres"}));
  link.abort_tunnel_requests();
  tunnel.settle();
}

// A hub may put its bytes in any key of its requests, not only "body": what
// the requests keep stays within the bound whichever key holds them (a body
// of a quarter of the bound is held, above).
TEST(TunnelRegistry, HeldBytesCountEveryKeyOfTheRequest) {
  constexpr std::size_t two_mib = 2u << 20;
  const std::string big(two_mib, 'x');
  const std::vector<std::pair<std::string, Json>> cases = {
      {"headers", Json{{"svc", "ollama"}, {"headers", {{"X-Grand", big}}}}},
      {"id", Json{{"svc", "ollama"}, {"id", big}}},
  };
  for (const auto& [what, fields] : cases) {
    SCOPED_TRACE(what);
    FakeTunnel tunnel;
    auto starters = tunnel.starters();
    std::size_t started = 0;
    starters.start_request = [&](TunnelCall) {
      ++started;
      return tunnel.forever();
    };
    auto link = std::make_shared<Registry>(starters);
    Json message = fields;
    // Until a few are refused: those later would only be refused too.
    for (std::size_t i = 0; i < max_held_requests && tunnel.refused.size() < 4; ++i) {
      if (what == "id")
        message["id"].get_ref<std::string&>().replace(0, 8, fmt::format("{:08}", i));
      else
        message["id"] = "r" + std::to_string(i);
      link->on_req(message);
    }
    EXPECT_EQ(tunnel.refused.size(), 4u);
    EXPECT_LE(link->held_request_bytes(), max_held_request_bytes);
    EXPECT_GE(started, max_held_request_bytes / two_mib - 2);
    EXPECT_LT(started, max_held_request_bytes / two_mib);
    link->end_session();
    tunnel.settle();
  }
}

// What a value keeps is counted at any depth, and at least its texts.
TEST(TunnelRegistry, HeldBytesOfAJsonValue) {
  EXPECT_GE(held_bytes(Json(std::string(1000, 'a'))), 1000u);
  EXPECT_GE(held_bytes(Json{{std::string(1000, 'k'), nullptr}}), 1000u);
  EXPECT_GE(held_bytes(Json::array_t(1000, Json(0))), 1000 * sizeof(Json));
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 100000; ++i) inner = &inner->emplace_back(Json::array());
  EXPECT_GE(held_bytes(deep), 100000 * sizeof(Json));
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

// After a session, relays end with it: their tasks are aborted, and one that
// connects only afterwards is refused its channel.
TEST(TunnelRegistry, EndOfSessionEndsItsRelays) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  link->on_ws_open(Json{{"id", "w1"}});
  link->on_ws_open(Json{{"id", "w2"}});
  ASSERT_TRUE(link->put_relay("w1", tunnel.calls[0].generation, make_channel<RelayFrame>().first));
  EXPECT_EQ(link->relay_tasks(), 2u);
  link->end_session();
  tunnel.settle();
  for (const auto& handle : tunnel.relay_handles) EXPECT_TRUE(handle.finished());
  EXPECT_EQ(link->open_relays(), 0u);
  EXPECT_FALSE(link->put_relay("w2", tunnel.calls[1].generation, make_channel<RelayFrame>().first));
  EXPECT_EQ(link->open_relays(), 0u);

  link->on_ws_open(Json{{"id", "w3"}});  // the next session's
  EXPECT_TRUE(link->put_relay("w3", tunnel.calls[2].generation, make_channel<RelayFrame>().first));
  link->remove_relay("w3", tunnel.calls[2].generation);
  EXPECT_EQ(link->relay_tasks(), 0u);
  EXPECT_EQ(link->open_relays(), 0u);
  tunnel.relay_handles[2].abort();
  tunnel.settle();
}

// Relays are bounded like requests: one beyond is refused under its id and
// starts nothing. A later "ws_open" under an id in use ends the relay it
// replaces (its channel with it), so a flood under one id holds one relay;
// room comes back as relays end.
TEST(TunnelRegistry, RelaysAreBoundedAndARepeatedIdEndsTheEarlierOne) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  auto open = [&](const std::string& id) { link->on_ws_open(Json{{"t", "ws_open"}, {"id", id}}); };
  for (std::size_t i = 0; i < max_relays; ++i) open("w" + std::to_string(i));
  ASSERT_TRUE(link->put_relay("w0", tunnel.calls[0].generation, make_channel<RelayFrame>().first));
  open("de trop");
  EXPECT_EQ(tunnel.relays_refused, (std::vector<std::string>{"de trop"}));
  EXPECT_EQ(tunnel.relays_opened.size(), max_relays);

  for (int i = 0; i < 1000; ++i) open("w1");
  open("w0");
  tunnel.settle();
  EXPECT_EQ(link->relay_tasks(), max_relays);
  EXPECT_EQ(tunnel.relays_refused.size(), 1u);
  EXPECT_EQ(link->open_relays(), 0u) << "the replaced relay's channel went with it";
  std::size_t running = 0;
  for (const auto& handle : tunnel.relay_handles) running += handle.finished() ? 0 : 1;
  EXPECT_EQ(running, max_relays);
  EXPECT_TRUE(tunnel.relay_handles[0].finished());
  EXPECT_TRUE(tunnel.relay_handles[1].finished());
  EXPECT_FALSE(tunnel.relay_handles[max_relays + 999].finished()) << "the last w1";

  // A relay that ends makes room for the next.
  tunnel.relay_handles[5].abort();
  link->remove_relay("w5", tunnel.calls[5].generation);
  tunnel.settle();
  open("apres");
  EXPECT_EQ(tunnel.relays_opened.back(), "apres");
  EXPECT_EQ(tunnel.relays_refused.size(), 1u);
  link->end_session();
  tunnel.settle();
  for (const auto& handle : tunnel.relay_handles) EXPECT_TRUE(handle.finished());
}

// A relay whose service does not read ends once its queue would pass the
// bound, and the hub is told as at any relay's end; one whose service keeps
// up relays any number of frames, and one frame always fits, however large.
TEST(TunnelRegistry, ARelayWhoseServiceDoesNotReadEnds) {
  FakeTunnel tunnel;
  auto link = std::make_shared<Registry>(tunnel.starters());
  link->on_ws_open(Json{{"id", "lent"}});
  link->on_ws_open(Json{{"id", "vif"}});
  auto [slow_sender, slow] = make_channel<RelayFrame>();
  auto [quick_sender, quick] = make_channel<RelayFrame>();
  ASSERT_TRUE(link->put_relay("lent", tunnel.calls[0].generation, slow_sender));
  ASSERT_TRUE(link->put_relay("vif", tunnel.calls[1].generation, quick_sender));
  slow_sender = {};
  quick_sender = {};
  const std::string mib(1u << 20, 'm');

  std::size_t taken = 0;
  for (int i = 0; i < 20; ++i) {
    link->on_ws_msg(Json{{"id", "lent"}, {"text", mib}});
    link->on_ws_msg(Json{{"id", "vif"}, {"text", mib}});
    while (quick.try_receive()) ++taken;
  }
  tunnel.settle();
  EXPECT_EQ(taken, 20u);
  EXPECT_EQ(tunnel.relays_ended, (std::vector<std::string>{"lent"}));
  EXPECT_TRUE(tunnel.relay_handles[0].finished());
  EXPECT_FALSE(tunnel.relay_handles[1].finished());
  std::size_t queued = 0;
  while (auto frame = slow.try_receive()) queued += frame->size();
  EXPECT_LE(queued, relay_queue_limit);
  EXPECT_GT(queued + mib.size(), relay_queue_limit) << "ended only once full";

  const Json large{{"id", "vif"}, {"text", std::string(3 * relay_queue_limit, 'g')}};
  link->on_ws_msg(large);
  while (quick.try_receive()) ++taken;
  link->on_ws_msg(Json{{"id", "vif"}, {"text", "petit"}});
  EXPECT_EQ(taken, 21u);
  EXPECT_EQ(tunnel.relays_ended.size(), 1u);
  link->on_ws_msg(large);  // behind "petit", not taken
  EXPECT_EQ(tunnel.relays_ended, (std::vector<std::string>{"lent", "vif"}));
  link->end_session();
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
        EXPECT_EQ(testing::built_frame_text(frame),
                  dump_compact(Json{{"t", "data"}, {"id", id}, {"b64", base64_encode(chunk)}}));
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
