#include "net/websocket.h"
#include "integration/net/test_server.h"
#include "support/drive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace velmora::net {
namespace {

using velmora::testing::eventually;

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::TestCa;
using testing::WsServerOptions;
using testing::WsTestServer;

class WebSocketTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  WsOptions trusting(const TestCa& ca) {
    auto store = TrustStore::create({ca.ca_cert_pem});
    EXPECT_TRUE(store) << store.error();
    WsOptions options;
    options.trust = *store;
    return options;
  }

  Runtime runtime{2, 2};
  TestCa ca = TestCa::create();
};

TEST_F(WebSocketTest, EchoesOverTlsWithTheUpgradeHeaders) {
  WsTestServer server(&ca);
  run([&]() -> Task<void> {
    Headers headers;
    headers.emplace_back("Authorization", "Bearer vlm_t");
    auto ws = co_await WebSocket::connect(server.url("/api/agent?x=1"), headers, trusting(ca));
    EXPECT_TRUE(ws) << ws.error().text;
    if (!ws) co_return;
    EXPECT_TRUE(co_await ws->send_text(R"({"t":"hello"})"));
    auto text = co_await ws->receive();
    EXPECT_TRUE(text && text->kind == WsMessage::Kind::text && text->data == R"({"t":"hello"})");
    std::string bytes("\x00\x01\xff", 3);
    EXPECT_TRUE(co_await ws->send_binary(bytes));
    auto binary = co_await ws->receive();
    EXPECT_TRUE(binary && binary->kind == WsMessage::Kind::binary && binary->data == bytes);
    EXPECT_TRUE(co_await ws->ping());
    // The ping is seen by the server while it reads; an echo round-trip after it proves it was handled.
    EXPECT_TRUE(co_await ws->send_text("après"));
    auto after = co_await ws->receive();
    EXPECT_TRUE(after && after->data == "après");
  }());
  ASSERT_EQ(server.upgrades().size(), 1u);
  EXPECT_EQ(server.upgrades()[0].target, "/api/agent?x=1");
  EXPECT_EQ(server.upgrades()[0].header("authorization"), "Bearer vlm_t");
  EXPECT_EQ(server.upgrades()[0].header("user-agent"), "velmora-launcher/0.5.0");
  EXPECT_TRUE(eventually([&] { return server.pings() == 1; }));
}

// The client offers AES-128-GCM first; a server limited to another TLS 1.3
// suite still gets the connection, with that suite.
TEST_F(WebSocketTest, OffersAes128GcmFirstAndTheOtherSuitesAfterIt) {
  struct Case {
    std::optional<std::string> server_suites;
    const char* negotiated;
  };
  const Case cases[] = {
      {std::nullopt, "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    WsServerOptions options;
    options.tls13_suites = c.server_suites;
    WsTestServer server(&ca, options);
    run([&]() -> Task<void> {
      auto ws = co_await WebSocket::connect(server.url("/"), {}, trusting(ca));
      EXPECT_TRUE(ws) << ws.error().text;
      if (!ws) co_return;
      EXPECT_TRUE(co_await ws->send_text("suite"));
      auto echo = co_await ws->receive();
      EXPECT_TRUE(echo && echo->data == "suite");
    }());
    EXPECT_EQ(server.ciphers(), std::vector<std::string>{c.negotiated}) << c.server_suites.value_or("defaults");
  }
}

// The address is read as a browser reads it: blanks in the path are encoded, the fragment is dropped.
TEST_F(WebSocketTest, TheTargetIsTheParsedPathAndQuery) {
  WsTestServer server;
  run([&]() -> Task<void> {
    auto ws = co_await WebSocket::connect(server.url("/a b/../c?q=1 2#frag"), {});
    EXPECT_TRUE(ws) << ws.error().text;
  }());
  ASSERT_EQ(server.upgrades().size(), 1u);
  EXPECT_EQ(server.upgrades()[0].target, "/c?q=1%202");
}

TEST_F(WebSocketTest, ReaderAndWriterRunSideBySide) {
  WsTestServer server;
  run([&]() -> Task<void> {
    auto ws = co_await WebSocket::connect(server.url("/ws"));
    EXPECT_TRUE(ws) << ws.error().text;
    if (!ws) co_return;
    auto writer = ws->share();
    constexpr int count = 200;
    auto write_all = [&]() -> Task<void> {
      for (int i = 0; i < count; ++i) EXPECT_TRUE(co_await writer.send_text(std::to_string(i)));
    };
    auto read_all = [&]() -> Task<int> {
      int next = 0;
      while (next < count) {
        auto m = co_await ws->receive();
        if (!m || m->data != std::to_string(next)) break;
        ++next;
      }
      co_return next;
    };
    int read = co_await (write_all() && read_all());
    EXPECT_EQ(read, count);
  }());
}

// A writer on the connection's own strand writes without a hop, from one buffer
// that it refills for each message, while the reader runs elsewhere: every
// message arrives whole and in order, and the buffer is the caller's again
// after each send.
TEST_F(WebSocketTest, WriterOnTheStrandReusesOneBuffer) {
  WsTestServer server;
  run([&]() -> Task<void> {
    auto ws = co_await WebSocket::connect(server.url("/ws"));
    EXPECT_TRUE(ws) << ws.error().text;
    if (!ws) co_return;
    constexpr int count = 100;
    auto message = [](int i) {
      return std::to_string(i) + std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26));
    };
    auto write_all = [](WebSocket writer, decltype(message) make) -> Task<void> {
      std::string buffer;
      for (int i = 0; i < count; ++i) {
        buffer = make(i);
        const std::string sent = buffer;
        EXPECT_TRUE(co_await writer.send_text_from(buffer));
        EXPECT_EQ(buffer, sent);
      }
    };
    auto written = asio::co_spawn(ws->executor(), write_all(ws->share(), message), asio::use_awaitable);
    auto read_all = [&]() -> Task<int> {
      int next = 0;
      while (next < count) {
        auto m = co_await ws->receive();
        if (!m || m->data != message(next)) break;
        ++next;
      }
      co_return next;
    };
    int read = co_await (std::move(written) && read_all());
    EXPECT_EQ(read, count);
  }());
}

// Over TLS, data frames are written by the client itself (masked in place, or
// built and masked by their producer) beside the pongs that Beast sends on its
// own while a read is under way: every frame, whatever its length's encoding
// and however many records it spans, reaches the server whole and in order,
// and so does every pong. Without TLS Beast writes them, built ones included.
TEST_F(WebSocketTest, FramesWrittenWholeArriveBesidePongs) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsTestServer server(tls ? &ca : nullptr);
    constexpr unsigned pings = 50;
    const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 3 * 16384 + 7, 1 << 20};
    auto message = [](std::size_t size, std::size_t round) {
      std::string text(size, ' ');
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + round) % 26);
      return text;
    };
    // Odd rounds send frames built by their producer, the text appended in
    // pieces that start at every phase of the mask.
    auto built = [](const std::string& text) {
      std::string frame;
      TextFrame builder;
      EXPECT_TRUE(builder.start(frame));
      for (std::size_t at = 0; at < text.size(); at += 7) builder.append(frame, std::string_view(text).substr(at, 7));
      builder.finish(frame);
      EXPECT_TRUE(is_built_frame(frame));
      return frame;
    };
    EXPECT_FALSE(is_built_frame("{\"t\":\"x\"}"));
    EXPECT_FALSE(is_built_frame(""));
    run([&]() -> Task<void> {
      // A named local: g++ 12 may destroy a temporary of a co_await expression twice.
      WsOptions options = tls ? trusting(ca) : WsOptions{};
      auto ws = co_await WebSocket::connect(server.url("/ws"), {}, options);
      EXPECT_TRUE(ws) << ws.error().text;
      if (!ws) co_return;
      constexpr std::size_t rounds = 4;
      auto write_all = [&](WebSocket writer) -> Task<void> {
        std::string ask = "pings:" + std::to_string(pings);
        EXPECT_TRUE(co_await writer.send_text_in_place(ask));
        for (std::size_t round = 0; round < rounds; ++round) {
          for (std::size_t size : sizes) {
            std::string text = message(size, round);
            if (round % 2 == 1) {
              std::string frame = built(text);
              EXPECT_TRUE(co_await writer.send_built_frame(frame));
            } else {
              EXPECT_TRUE(co_await writer.send_text_in_place(text));
            }
          }
        }
      };
      auto written = asio::co_spawn(ws->executor(), write_all(ws->share()), asio::use_awaitable);
      auto read_all = [&]() -> Task<std::size_t> {
        auto first = co_await ws->receive();
        EXPECT_TRUE(first && first->data == "pings:" + std::to_string(pings));
        std::size_t whole = 0;
        for (std::size_t round = 0; round < rounds; ++round) {
          for (std::size_t size : sizes) {
            auto m = co_await ws->receive();
            if (!m || m->kind != WsMessage::Kind::text || m->data != message(size, round)) co_return whole;
            ++whole;
          }
        }
        co_return whole;
      };
      const std::size_t whole = co_await (std::move(written) && read_all());
      EXPECT_EQ(whole, rounds * std::size(sizes));
      // Binary frames take the same path.
      std::string bytes("\x00\xff\x80", 3);
      EXPECT_TRUE(co_await ws->send_binary(bytes));
      auto binary = co_await ws->receive();
      EXPECT_TRUE(binary && binary->kind == WsMessage::Kind::binary && binary->data == std::string("\x00\xff\x80", 3));
    }());
    EXPECT_TRUE(eventually([&] { return server.pongs() == pings; }));
  }
}

TEST_F(WebSocketTest, ClosesBothWays) {
  for (const TestCa* tls : {static_cast<const TestCa*>(nullptr), static_cast<const TestCa*>(&ca)}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsTestServer server(tls);
    const WsOptions options = tls ? trusting(ca) : WsOptions{};
    run([&]() -> Task<void> {
      // The server closes: the reader sees the close frame with its code.
      auto ws = co_await WebSocket::connect(server.url("/ws"), {}, options);
      EXPECT_TRUE(ws);
      if (!ws) co_return;
      EXPECT_TRUE(co_await ws->send_text("close"));
      auto closed = co_await ws->receive();
      EXPECT_TRUE(closed && closed->kind == WsMessage::Kind::close && closed->close_frame);
      if (closed) {
        EXPECT_EQ(closed->close_code, 1000u);
      }

      // We close while a reader waits: the reader then ends with the close.
      auto ours = co_await WebSocket::connect(server.url("/ws"), {}, options);
      EXPECT_TRUE(ours);
      if (!ours) co_return;
      auto writer = ours->share();
      auto read_end = [&]() -> Task<Result<WsMessage>> { co_return co_await ours->receive(); };
      auto do_close = [&]() -> Task<Status> { co_return co_await writer.close(); };
      auto [end, status] = co_await (read_end() && do_close());
      EXPECT_TRUE(status) << status.error();
      EXPECT_TRUE(end && end->kind == WsMessage::Kind::close);
    }());
    EXPECT_TRUE(eventually([&] { return server.close_frames() == 1; }));
  }
}

TEST_F(WebSocketTest, RefusedUpgradesCarryTheirStatus) {
  for (unsigned status : {401u, 500u}) {
    WsTestServer server(&ca, WsServerOptions{.refuse_status = status});
    auto ws = run(WebSocket::connect(server.url("/api/agent"), {}, trusting(ca)));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().http_status, status);
    EXPECT_EQ(ws.error().text, "WebSocket upgrade refused: HTTP " + std::to_string(status));
  }
}

TEST_F(WebSocketTest, FailuresAreTextsWithoutStatus) {
  WsTestServer tls_server(&ca);
  WsTestServer plain_server;
  struct Case {
    std::string url;
    Headers headers;
    std::string contains;
  };
  const Case cases[] = {
      {tls_server.url("/"), {}, "certificate verify failed"},  // the system store alone does not know our CA
      {"http://127.0.0.1/", {}, "scheme is not ws or wss"},
      {"ws://127.0.0.1:99999/", {}, "invalid port number"},
      {"ws://user@127.0.0.1/", {}, "bad host"},
      {plain_server.url("/"), {{"Authorization", "Bearer x\r\nEvil: 1"}}, "valeur d'en-tête HTTP invalide"},
  };
  for (const auto& c : cases) {
    auto ws = run(WebSocket::connect(c.url, c.headers));
    ASSERT_FALSE(ws) << c.url;
    EXPECT_FALSE(ws.error().http_status);
    EXPECT_NE(ws.error().text.find(c.contains), std::string::npos) << ws.error().text;
  }
  EXPECT_TRUE(plain_server.upgrades().empty());
}

TEST_F(WebSocketTest, MessagesOverTheLimitAreErrors) {
  WsTestServer server;
  run([&]() -> Task<void> {
    WsOptions small;
    small.max_message = 1 << 20;
    auto ws = co_await WebSocket::connect(server.url("/ws"), {}, small);
    EXPECT_TRUE(ws);
    if (!ws) co_return;
    EXPECT_TRUE(co_await ws->send_text("big:1048576"));
    auto fits = co_await ws->receive();
    EXPECT_TRUE(fits && fits->data.size() == (1u << 20));
    EXPECT_TRUE(co_await ws->send_text("big:1048577"));
    auto too_big = co_await ws->receive();
    EXPECT_FALSE(too_big);
  }());
}

// A large message arrives byte for byte across the server's many 4 KiB
// frames (its echo fragments it), its buffer growing as they come; and
// bytes_sent() grows by at least what was written.
TEST_F(WebSocketTest, LargeMessagesArriveWholeAcrossManyFrames) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsTestServer server(tls ? &ca : nullptr);
    run([&]() -> Task<void> {
      WsOptions options = tls ? trusting(ca) : WsOptions{};
      auto ws = co_await WebSocket::connect(server.url("/ws"), {}, options);
      EXPECT_TRUE(ws) << ws.error().text;
      if (!ws) co_return;
      std::string bytes(5u << 20, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 13));
      for (int round = 0; round < 2; ++round) {
        const std::uint64_t before = ws->bytes_sent();
        EXPECT_TRUE(co_await ws->send_binary(bytes));
        EXPECT_GE(ws->bytes_sent(), before + bytes.size());
        auto echo = co_await ws->receive();
        EXPECT_TRUE(echo && echo->kind == WsMessage::Kind::binary && echo->data == bytes);
      }
      EXPECT_TRUE(co_await ws->send_text("big:3000000"));
      auto big = co_await ws->receive();
      EXPECT_TRUE(big && big->data == std::string(3000000, 'x'));
    }());
  }
}

TEST_F(WebSocketTest, ConnectIsCancellable) {
  // A TLS server that never completes the handshake: accept, then silence.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::ip::tcp::socket held(io);
  std::thread accepter([&] { acceptor.accept(held); });
  run([&]() -> Task<void> {
    auto outcome = co_await (WebSocket::connect("wss://127.0.0.1:" + std::to_string(port) + "/", {}, trusting(ca)) ||
                                 [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      co_await t.async_wait(asio::use_awaitable);
    }());
    EXPECT_EQ(outcome.index(), 1u);
  }());
  accepter.join();
}

}  // namespace
}  // namespace velmora::net
