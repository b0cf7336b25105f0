#include "integration/net/test_server.h"

#include "devhub/any_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace velmora::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using devhub::AnyStream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using asio::use_awaitable;

namespace {

std::unique_ptr<asio::ssl::context> server_tls(const TestCa* ca) {
  if (!ca) return nullptr;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(ca->server_cert_pem));
  ctx->use_private_key(asio::buffer(ca->server_key_pem), asio::ssl::context::pem);
  return ctx;
}

tcp::acceptor bind_local(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor;
}

SeenRequest seen_of(const http::request<http::string_body>& req, unsigned connection) {
  SeenRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  seen.body = req.body();
  seen.connection = connection;
  return seen;
}

class StreamExchange final : public Exchange {
 public:
  StreamExchange(AnyStream& stream, HttpTestServer& server) : stream_(stream), server_(server) {}

  Task<bool> write(std::string_view bytes) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(use_awaitable));
    server_.count_written(n);
    co_return !ec;
  }

  Task<void> wait_closed() override {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) {
        close_after = true;
        co_return;
      }
    }
  }

 private:
  AnyStream& stream_;
  HttpTestServer& server_;
};

Task<void> serve_http(AnyStream& stream, HttpTestServer& server, const HttpTestServer::Handler& handler,
                      unsigned connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 32);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec) break;
    auto req = parser.release();
    StreamExchange exchange(stream, server);
    exchange.request = seen_of(req, connection);
    server.record(exchange.request);
    exchange.close_after = !req.keep_alive();
    co_await handler(exchange);
    if (exchange.close_after) break;
  }
  server.count_closed();
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers)
    if (net::same_name(n, name)) out = v;
  return out;
}

Task<bool> Exchange::respond(unsigned status, std::string_view body, std::string_view extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  head += extra;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  head += body;
  co_return co_await write(head);
}

Task<void> Exchange::sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

HttpTestServer::HttpTestServer(Handler handler, const TestCa* tls)
    : handler_(std::move(handler)), tls_(server_tls(tls)), acceptor_(bind_local(io_)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpTestServer::~HttpTestServer() {
  io_.stop();
  thread_.join();
}

std::string HttpTestServer::url(std::string_view target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<SeenRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void HttpTestServer::record(SeenRequest r) {
  std::lock_guard lock(mutex_);
  seen_.push_back(std::move(r));
}

Task<void> HttpTestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket), ++accepted_), asio::detached);
  }
}

Task<void> HttpTestServer::serve(asio::ip::tcp::socket socket, unsigned id) {
  if (tls_) {
    TlsStream stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (ec) {
      count_closed();
      co_return;
    }
    AnyStream any(std::move(stream));
    co_await serve_http(any, *this, handler_, id);
  } else {
    AnyStream any{beast::tcp_stream(std::move(socket))};
    co_await serve_http(any, *this, handler_, id);
  }
}

WsTestServer::WsTestServer(const TestCa* tls, WsServerOptions options)
    : options_(options), tls_(server_tls(tls)), acceptor_(bind_local(io_)) {
  if (tls_ && options_.tls13_suites &&
      SSL_CTX_set_ciphersuites(tls_->native_handle(), options_.tls13_suites->c_str()) != 1)
    throw std::runtime_error("TLS 1.3 suites refused: " + *options_.tls13_suites);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

WsTestServer::~WsTestServer() {
  io_.stop();
  thread_.join();
}

std::string WsTestServer::url(std::string_view target) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<SeenRequest> WsTestServer::upgrades() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

std::vector<std::string> WsTestServer::ciphers() const {
  std::lock_guard lock(mutex_);
  return ciphers_;
}

Task<void> WsTestServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, start(std::move(socket)), asio::detached);
  }
}

Task<void> WsTestServer::start(asio::ip::tcp::socket socket) {
  if (tls_) {
    TlsStream stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ciphers_.emplace_back(SSL_get_cipher_name(stream.native_handle()));
    }
    co_await serve(AnyStream(std::move(stream)));
  } else {
    co_await serve(AnyStream(beast::tcp_stream(std::move(socket))));
  }
}

Task<void> WsTestServer::serve(AnyStream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
  if (rec) co_return;
  {
    std::lock_guard lock(mutex_);
    upgrades_.push_back(seen_of(req, 0));
  }
  if (options_.refuse_status) {
    http::response<http::string_body> res(static_cast<http::status>(*options_.refuse_status), req.version());
    res.body() = "refused 401 here";  // a body naming another status must not confuse the client
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    co_return;
  }
  websocket::stream<AnyStream> ws(std::move(stream));
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings_;
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
  auto [aec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
  if (aec) co_return;
  beast::flat_buffer msg;
  for (;;) {
    msg.clear();
    auto [ec, n] = co_await ws.async_read(msg, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) ++close_frames_;
      co_return;
    }
    std::string text = beast::buffers_to_string(msg.data());
    if (ws.got_text() && text == "close") {
      co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                              asio::as_tuple(use_awaitable));
      co_return;
    }
    if (ws.got_text() && text.starts_with("big:")) text = std::string(std::stoul(text.substr(4)), 'x');
    if (ws.got_text() && text.starts_with("pings:")) {
      for (unsigned long i = std::stoul(text.substr(6)); i > 0; --i) {
        auto [pec] = co_await ws.async_ping({}, asio::as_tuple(use_awaitable));
        if (pec) co_return;
      }
    }
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    if (wec) co_return;
  }
}

}  // namespace velmora::testing
