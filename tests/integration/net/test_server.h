// Small local peers for the network client tests, on 127.0.0.1 port 0, each on
// its own thread: an HTTP/1.1 server whose one handler scripts every answer
// byte by byte (so it can stall, cut or stream), and a WebSocket server that
// echoes, refuses upgrades and closes on request. Both record what they saw.
#pragma once

#include "net/header_check.h"
#include "support/test_ca.h"
#include "util/async.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::devhub {
class AnyStream;
}

namespace velmora::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
  unsigned connection = 0;  // 1 for the first accepted connection, and so on

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// One request on a connection, as the handler sees it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  SeenRequest request;
  // Close the connection once the handler returns (to cut a body short).
  bool close_after = false;

  // Raw bytes to the client; false once the client is gone.
  virtual Task<bool> write(std::string_view bytes) = 0;
  // Reads until the client closes the connection.
  virtual Task<void> wait_closed() = 0;

  // A whole response with Content-Length; `extra` holds further header lines,
  // each ending in CRLF. (No header list here: g++ 12 cannot hold a braced
  // list across co_await.)
  Task<bool> respond(unsigned status, std::string_view body, std::string_view extra = {});
  Task<void> sleep(std::chrono::milliseconds d);
};

class HttpTestServer {
 public:
  using Handler = std::function<Task<void>(Exchange&)>;
  // With `tls`, serves HTTPS with its server certificate.
  explicit HttpTestServer(Handler handler, const TestCa* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view target) const;
  [[nodiscard]] std::vector<SeenRequest> requests() const;
  [[nodiscard]] unsigned connections() const { return accepted_; }
  [[nodiscard]] unsigned closed() const { return closed_; }
  // Bytes the handlers' write() calls delivered, all connections together.
  [[nodiscard]] std::uint64_t bytes_written() const { return written_; }

  void record(SeenRequest r);
  void count_written(std::size_t n) { written_ += n; }
  void count_closed() { ++closed_; }

 private:
  Task<void> accept_loop();
  Task<void> serve(asio::ip::tcp::socket socket, unsigned id);

  Handler handler_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::atomic<unsigned> accepted_{0};
  std::atomic<unsigned> closed_{0};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

struct WsServerOptions {
  // Answer the upgrade with this status instead of switching protocols.
  std::optional<unsigned> refuse_status;
  // The only TLS 1.3 suites the server accepts (OpenSSL's list syntax); none: its defaults.
  std::optional<std::string> tls13_suites{};
};

// Echoes text and binary messages. A text "close" makes the server close with
// code 1000 and reason "bye"; "big:N" answers with N bytes of text; "pings:N"
// sends N pings, then is echoed.
class WsTestServer {
 public:
  explicit WsTestServer(const TestCa* tls = nullptr, WsServerOptions options = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  [[nodiscard]] std::string url(std::string_view target) const;
  [[nodiscard]] std::vector<SeenRequest> upgrades() const;
  [[nodiscard]] unsigned pings() const { return pings_; }
  [[nodiscard]] unsigned pongs() const { return pongs_; }
  [[nodiscard]] unsigned close_frames() const { return close_frames_; }
  // The TLS suite of each connection, in order of their handshakes.
  [[nodiscard]] std::vector<std::string> ciphers() const;

 private:
  Task<void> accept_loop();
  Task<void> start(asio::ip::tcp::socket socket);
  Task<void> serve(devhub::AnyStream stream);

  WsServerOptions options_;
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> upgrades_;
  std::vector<std::string> ciphers_;
  std::atomic<unsigned> pings_{0};
  std::atomic<unsigned> pongs_{0};
  std::atomic<unsigned> close_frames_{0};
  std::thread thread_;
};

}  // namespace velmora::testing
