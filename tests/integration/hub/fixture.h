// The platform link against the development hub: one io_context run by the
// test thread, virtual time (ManualClock) for every wait of the code under
// test, real time only to let network exchanges finish.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/login.h"
#include "devhub/devhub.h"
#include "fakes/fake_desktop.h"
#include "fakes/memory_store.h"
#include "hub/session.h"
#include "net/http_client.h"
#include "state/core.h"
#include "support/recorded_events.h"
#include "support/test_ca.h"
#include "util/clock.h"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace velmora::testing {

using TlsServerStream = asio::ssl::stream<asio::ip::tcp::socket>;

inline constexpr const char* test_token = "vlm_jeton-de-test";

// Accepts TCP connections on 127.0.0.1 and never says a word: a hub that
// stalls during the TLS handshake.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept();
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
  std::atomic<std::size_t> accepted_{0};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A TLS server on 127.0.0.1 with the test CA's certificate, run by a thread of
// its own: each connection goes to serve() once the handshake and the
// request's head are done. A subclass calls start() at the end of its
// constructor and stop() first in its destructor, so that no connection runs
// on a half-destroyed server.
class TlsTestServer {
 public:
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 protected:
  // `receive_window`: SO_RCVBUF of the connections, 0 for the system's.
  explicit TlsTestServer(const TestCa& ca, int receive_window = 0);
  virtual ~TlsTestServer() = default;
  void start();
  void stop();
  virtual Task<void> serve(TlsServerStream& stream, std::string head) = 0;

 private:
  Task<void> accept_loop();
  Task<void> run(asio::ip::tcp::socket socket);
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An HTTPS server that answers every request with a 200 whose chunked JSON
// body never ends: it writes until the client goes away.
class EndlessServer final : public TlsTestServer {
 public:
  explicit EndlessServer(const TestCa& ca) : TlsTestServer(ca) { start(); }
  ~EndlessServer() override { stop(); }
  std::size_t requests() const { return requests_.load(); }
  // Body bytes the client took before it went away.
  std::uint64_t written() const { return written_.load(); }
  // Connections that ended because the client closed them.
  std::size_t dropped() const { return dropped_.load(); }

 private:
  Task<void> serve(TlsServerStream& stream, std::string head) override;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::size_t> dropped_{0};
};

// A hub that upgrades each connection to a WebSocket, then sends "req" after
// "req" for the service "ollama" and never reads a byte more: a client takes
// its requests only while it reads them. Each request's id is long, so that
// every answer to it weighs as much; a small receive window, so that the
// client's answers fill it, and the client's own socket, at once.
class DeafHub final : public TlsTestServer {
 public:
  static constexpr std::size_t id_size = 16u << 10;
  explicit DeafHub(const TestCa& ca) : TlsTestServer(ca, 16 << 10) { start(); }
  ~DeafHub() override { stop(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  Task<void> serve(TlsServerStream& stream, std::string head) override;
  std::atomic<std::size_t> connections_{0};
};

// The server's answer to a WebSocket upgrade request whose head is `head`.
std::string upgrade_answer(const std::string& head);

// A plain WebSocket service on 127.0.0.1 that takes one connection's upgrade
// and then reads nothing more, with a small receive window: a local service
// whose socket fills at once.
class DeafService {
 public:
  DeafService();
  ~DeafService();
  DeafService(const DeafService&) = delete;
  DeafService& operator=(const DeafService&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class HubLinkTest : public ::testing::Test {
 protected:
  HubLinkTest();
  ~HubLinkTest() override;

  // Builds Core for `hub_url` (the development hub's by default).
  void make_core(std::optional<std::string> hub_url = std::nullopt, bool with_desktop = true);
  void start_supervisor();
  void start_login();

  // Runs the io_context until `done` holds (at most 30 s of real time: the
  // network exchanges are real, and a loaded machine may be slow).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void advance(Duration d) { clock.advance(io, d); }

  std::size_t etats() const { return sink->named("etat").size(); }
  // Waits until the code under test sleeps on the clock again (`n` sleepers).
  bool until_sleeping(std::size_t n = 1) {
    return run_until([&] { return clock.sleepers() == n; });
  }
  // The supervisor is parked until a sign-in or a change of address, with
  // nothing left to wake on the clock: no attempt can come without one.
  bool until_parked_signed_out() {
    return run_until([&] { return clock.sleepers() == 0 && core->hub_reconnect.waiting() == 1; });
  }
  // The supervisor is in a pause that ends `pause` from now (or at a reconnect).
  void expect_pause(Duration pause) {
    ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1 && core->hub_reconnect.waiting() == 1; }));
    EXPECT_EQ(clock.next_wake_in(), pause);
  }
  std::size_t upgrades() const { return hub->journal().requests_to("/api/agent").size(); }
  std::size_t polls() const { return hub->journal().requests_to("/api/appareil/jeton").size(); }
  Snapshot snapshot() const { return core->snapshot.get(); }
  std::optional<std::string> token() const {
    auto held = core->token.get();
    return held ? std::optional<std::string>(held->value) : std::nullopt;
  }
  // A token issued by the development hub.
  DeviceToken hub_token(std::string value = test_token) const { return {std::move(value), hub_origin(hub->url())}; }
  // The device code shown in the login window's address.
  std::string login_code() const;

  asio::io_context io;
  asio::thread_pool blocking{2};
  ManualClock clock;
  std::filesystem::path dir;
  std::unique_ptr<devhub::DevHub> hub;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<platform::FakeDesktop> desktop = std::make_shared<platform::FakeDesktop>();
  std::shared_ptr<RecordedEvents> sink = std::make_shared<RecordedEvents>();
  std::shared_ptr<auth::MemoryStore> store = std::make_shared<auth::MemoryStore>();
  std::shared_ptr<auth::Auth> auth = std::make_shared<auth::Auth>(store);
  std::shared_ptr<Core> core;
  hub::HubLinks links;
  std::vector<AbortHandle> tasks;
};

}  // namespace velmora::testing
