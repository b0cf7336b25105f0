#include "hub/tunnel_link.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

namespace velmora::hub {
namespace {

// A tunnel stand-in: each request is a task that waits until aborted.
struct FakeTunnel {
  asio::io_context io;
  std::vector<std::string> started;
  std::vector<AbortHandle> handles;
  std::vector<std::string> relays_opened;

  TunnelLink::Starters starters() {
    return {
        .start_request =
            [this](const std::string& id, Json) {
              started.push_back(id);
              auto handle = spawn_abortable(io.get_executor(), "requête", []() -> Task<void> {
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
              }());
              handles.push_back(handle);
              return handle;
            },
        .open_relay = [this](const std::string& id, Json) { relays_opened.push_back(id); },
    };
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(TunnelLink, CancelAbortsTheRequestStoredUnderItsId) {
  FakeTunnel tunnel;
  TunnelLink link(tunnel.starters());
  link.on_req(Json{{"t", "req"}, {"id", "r1"}, {"svc", "ollama"}});
  link.on_req(Json{{"t", "req"}, {"id", "r1"}, {"svc", "ollama"}});  // replaces the first handle
  link.on_req(Json{{"t", "req"}, {"id", "r2"}, {"svc", "comfy"}});
  tunnel.settle();
  EXPECT_EQ(tunnel.started, (std::vector<std::string>{"r1", "r1", "r2"}));
  EXPECT_EQ(link.running_requests(), 2u);

  link.on_cancel(Json{{"t", "cancel"}, {"id", "inconnu"}});
  link.on_cancel(Json{{"t", "cancel"}, {"id", "r1"}});
  tunnel.settle();
  EXPECT_FALSE(tunnel.handles[0].finished()) << "the replaced request can no longer be cancelled";
  EXPECT_TRUE(tunnel.handles[1].finished());
  EXPECT_FALSE(tunnel.handles[2].finished());

  link.abort_requests();
  tunnel.settle();
  EXPECT_TRUE(tunnel.handles[2].finished());
  EXPECT_EQ(link.running_requests(), 0u);
  tunnel.handles[0].abort();
  tunnel.settle();
}

TEST(TunnelLink, AbortByServiceLeavesTheOthers) {
  FakeTunnel tunnel;
  TunnelLink link(tunnel.starters());
  link.on_req(Json{{"id", "a"}, {"svc", "ollama"}});
  link.on_req(Json{{"id", "b"}, {"svc", "comfy"}});
  link.abort_requests("comfy");
  tunnel.settle();
  EXPECT_FALSE(tunnel.handles[0].finished());
  EXPECT_TRUE(tunnel.handles[1].finished());
  link.abort_requests();
  tunnel.settle();
}

TEST(TunnelLink, RelayFramesGoToTheChannelOfTheirId) {
  asio::io_context io;
  TunnelLink link;
  auto [sender, frames] = make_channel<RelayFrame>();
  link.put_relay("w1", sender);
  link.on_ws_msg(Json{{"id", "w1"}, {"text", "bonjour"}});
  link.on_ws_msg(Json{{"id", "w1"}, {"b64", "AP8="}});
  link.on_ws_msg(Json{{"id", "w1"}, {"b64", "pas du base64"}});
  link.on_ws_msg(Json{{"id", "w1"}});
  link.on_ws_msg(Json{{"id", "autre"}, {"text", "perdu"}});
  link.on_ws_close(Json{{"id", "w1"}});
  link.on_ws_close(Json{{"id", "w1"}});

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

TEST(TunnelLink, WithoutTheTunnelItsKindsAreDropped) {
  TunnelLink link;
  link.on_req(Json{{"id", "r"}});
  link.on_ws_open(Json{{"id", "w"}});
  EXPECT_EQ(link.running_requests(), 0u);
  EXPECT_EQ(link.open_relays(), 0u);
}

}  // namespace
}  // namespace velmora::hub
