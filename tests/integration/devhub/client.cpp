#include "integration/devhub/client.h"

#include "devhub/any_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::testclient {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using devhub::AnyStream;

namespace {

// Peer verification is always on: the context trusts only ca_pem when it is given, else the
// system's default verify paths. It is returned on the heap so that WsClient can keep it in Impl
// beside its stream.
std::unique_ptr<ssl::context> client_context(const Peer& peer) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (peer.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*peer.ca_pem));
  } else {
    ctx->set_default_verify_paths();
  }
  return ctx;
}

// Failures up to the response head fail the call; after the head the call always succeeds, with
// the partial body and body_error set when the body read fails. Header names are lower-cased, so
// Content-Length is stored as content-length, and a repeated name keeps its last value.
Task<Status> send_and_read(AnyStream& stream, http::request<http::string_body>& req, Response& out,
                           std::chrono::milliseconds timeout) {
  auto [wec, wn] = co_await http::async_write(stream, req, as_tuple(use_awaitable));
  if (wec) co_return fail(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit to 1 GiB so that large bodies are read rather than refused.
  parser.body_limit(1u << 30);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
  if (hec) co_return fail(hec.message());
  out.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  // A body that stalls must not hold the test for the whole head time-out.
  stream.tcp().expires_after(std::min(timeout, std::chrono::milliseconds(2000)));
  // The body read runs under the deadline just set: the default 10 s time-out gives 2 s, while a
  // 300 ms time-out stays 300 ms.
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  out.body = parser.get().body();
  if (bec) out.body_error = bec.message();
  co_return Status{};
}

}  // namespace

// The coroutine below writes into result and out by reference; io.run returns only once it has
// finished, so these locals outlive it.
Result<Response> fetch(const Peer& peer, const std::string& method, const std::string& target,
                       const devhub::Headers& headers, const std::string& body, std::chrono::milliseconds timeout) {
  asio::io_context io;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, peer.host + ":" + std::to_string(peer.port));
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  // prepare_payload runs for any body, and for a POST even when it is empty; a GET without a body
  // skips it.
  if (!body.empty() || method == "POST") req.prepare_payload();
  Response out;
  Result<Response> result = fail("pas de réponse");
  auto ctx = client_context(peer);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), peer.port);
        if (!peer.tls) {
          beast::tcp_stream stream(io);
          stream.expires_after(timeout);
          auto [ec] = co_await stream.async_connect(endpoint, as_tuple(use_awaitable));
          if (ec) {
            result = fail(ec.message());
            co_return;
          }
          AnyStream any(std::move(stream));
          auto status = co_await send_and_read(any, req, out, timeout);
          result = status ? Result<Response>(out) : fail(status.error());
          co_return;
        }
        beast::ssl_stream<beast::tcp_stream> stream(io, *ctx);
        beast::get_lowest_layer(stream).expires_after(timeout);
        // SNI is sent only for a name, as IP literals are not valid SNI host names; the verify
        // callback checks the certificate against peer.host either way, which is what makes a
        // wrong name fail.
        if (peer.host != "127.0.0.1") SSL_set_tlsext_host_name(stream.native_handle(), peer.host.c_str());
        stream.set_verify_callback(ssl::host_name_verification(peer.host));
        auto [ec] = co_await beast::get_lowest_layer(stream).async_connect(endpoint, as_tuple(use_awaitable));
        if (!ec) std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
        if (ec) {
          result = fail(ec.message());
          co_return;
        }
        AnyStream any(std::move(stream));
        auto status = co_await send_and_read(any, req, out, timeout);
        result = status ? Result<Response>(out) : fail(status.error());
      },
      asio::detached);
  io.run();
  return result;
}

// ws is declared after ctx, so the stream is destroyed before the TLS context it was built on; ctx
// stays null for plain connections.
struct WsClient::Impl {
  asio::io_context io;
  std::unique_ptr<ssl::context> ctx;
  std::optional<websocket::stream<AnyStream>> ws;

  // Runs one operation to its end, or gives up after `timeout`.
  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds timeout) {
    // Shared with the completion handler, which may still run on a later run_for if this one timed
    // out.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (!e) *out = std::move(value);
    });
    // run_for leaves the context stopped once it runs out of work; without restart the next call
    // would return at once.
    io.restart();
    io.run_for(timeout);
    return *out;
  }
};

// Socket and TLS errors give status 0; an upgrade the server declines gives its HTTP status, and
// other handshake errors give 0.
std::expected<std::unique_ptr<WsClient>, WsClient::Refused> WsClient::connect(const Peer& peer,
                                                                              const std::string& target,
                                                                              const devhub::Headers& headers) {
  std::unique_ptr<WsClient> client(new WsClient());
  client->impl_ = std::make_unique<Impl>();
  auto& impl = *client->impl_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), peer.port);
  beast::error_code ec;
  if (peer.tls) {
    impl.ctx = client_context(peer);
    beast::ssl_stream<beast::tcp_stream> tls(impl.io, *impl.ctx);
    beast::get_lowest_layer(tls).socket().connect(endpoint, ec);
    if (!ec) {
      tls.set_verify_callback(ssl::host_name_verification(peer.host));
      tls.handshake(ssl::stream_base::client, ec);
    }
    impl.ws.emplace(AnyStream(std::move(tls)));
  } else {
    beast::tcp_stream plain(impl.io);
    plain.socket().connect(endpoint, ec);
    impl.ws.emplace(AnyStream(std::move(plain)));
  }
  if (ec) return std::unexpected(Refused{0, ec.message()});
  websocket::response_type res;
  auto& ws = *impl.ws;
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  // Beast runs this callback for control frames met during a read, so pongs() only moves while
  // read runs.
  ws.control_callback([c = client.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++c->pongs_;
  });
  ws.handshake(res, peer.host + ":" + std::to_string(peer.port), target, ec);
  if (ec) {
    return std::unexpected(Refused{ec == websocket::error::upgrade_declined ? res.result_int() : 0, ec.message()});
  }
  return client;
}

WsClient::~WsClient() = default;

Status WsClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws->text(true);
  impl_->ws->write(asio::buffer(text), ec);
  if (ec) return fail(ec.message());
  return {};
}

Status WsClient::send_binary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws->binary(true);
  impl_->ws->write(asio::buffer(bytes), ec);
  if (ec) return fail(ec.message());
  return {};
}

Status WsClient::ping() {
  beast::error_code ec;
  impl_->ws->ping({}, ec);
  if (ec) return fail(ec.message());
  return {};
}

Status WsClient::close() {
  beast::error_code ec;
  impl_->ws->close(websocket::close_code::normal, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Bounded by Impl::run: a stream error, such as the close frame from the hub, and an elapsed
// time-out both come back as failures. async_read gathers a whole message, and its kind follows
// got_text.
Result<devhub::WsFrame> WsClient::read(std::chrono::milliseconds timeout) {
  auto frame = impl_->run(
      [](websocket::stream<AnyStream>& ws) -> Task<Result<devhub::WsFrame>> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
        if (ec) co_return fail(ec.message());
        co_return devhub::WsFrame{ws.got_text() ? devhub::WsFrame::Kind::text : devhub::WsFrame::Kind::binary,
                                  beast::buffers_to_string(buffer.data())};
      }(*impl_->ws),
      timeout);
  if (!frame) return fail("rien reçu à temps");
  return *frame;
}

}  // namespace velmora::testclient
