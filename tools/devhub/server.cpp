#include "devhub/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>

namespace velmora::devhub {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t ws_message_limit = 64u << 20;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string Request::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> Request::query(std::string_view name) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::json(unsigned status, const Json& body) {
  Reply reply;
  reply.status = status;
  reply.body = dump_compact(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

Reply Reply::html(std::string body) { return text(200, std::move(body), "text/html; charset=utf-8"); }

Reply& Reply::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply range_reply(const Request& request, const std::string& content, std::string content_type) {
  const std::size_t size = content.size();
  auto whole = [&] { return Reply::text(200, content, content_type).with_header("Accept-Ranges", "bytes"); };
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=")) return whole();
  std::string_view spec = std::string_view(*range).substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return whole();
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(spec.data(), spec.data() + dash, first);
  if (ec != std::errc() || p != spec.data() + dash) return whole();
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (std::string_view tail = spec.substr(dash + 1); !tail.empty()) {
    std::uint64_t asked = 0;
    auto [q, ec2] = std::from_chars(tail.data(), tail.data() + tail.size(), asked);
    if (ec2 != std::errc() || q != tail.data() + tail.size() || asked < first) return whole();
    last = std::min<std::uint64_t>(asked, last);
  }
  if (first >= size) {
    return Reply::text(416, "", content_type).with_header("Content-Range", "bytes */" + std::to_string(size));
  }
  Reply reply = Reply::text(206, content.substr(first, last - first + 1), content_type);
  reply.headers.emplace_back(
      "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  return reply;
}

struct Server::Impl {
  static Request to_request(const http::request<http::string_body>& req) {
    Request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req)
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    return out;
  }

  static Task<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }

  // True when the connection can carry another request.
  template <class Stream>
  static Task<bool> write_reply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive) {
    co_await pause(reply.delay);
    const bool plain = reply.chunks.empty() && !reply.stall_after_headers && !reply.cut_after;
    if (plain) {
      // The body is sent from the reply itself: large files are not copied again.
      http::response<http::span_body<const char>> res;
      res.version(version);
      res.result(reply.status);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = {reply.body.data(), reply.body.size()};
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
      co_return !ec && keep_alive;
    }
    http::response<http::empty_body> head;
    head.version(version);
    head.result(reply.status);
    for (const auto& [name, value] : reply.headers) head.insert(name, value);
    if (reply.chunks.empty()) {
      head.content_length(reply.body.size());
    } else {
      head.chunked(true);
    }
    const bool reusable = keep_alive && !reply.stall_after_headers && !reply.cut_after;
    head.keep_alive(reusable);
    http::response_serializer<http::empty_body> serializer(head);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, as_tuple(use_awaitable));
    if (ec) co_return false;
    if (reply.stall_after_headers) {
      // Hold the connection open until the peer gives up.
      char sink[512];
      for (;;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (read_ec) co_return false;
      }
    }
    if (reply.cut_after) {
      std::size_t count = std::min(*reply.cut_after, reply.body.size());
      co_await asio::async_write(stream, asio::buffer(reply.body.data(), count), as_tuple(use_awaitable));
      co_return false;
    }
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      const auto& chunk = reply.chunks[i];
      co_await pause(reply.chunk_delay);
      if (reply.chunk_gate) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reply.chunk_gate(i) && std::chrono::steady_clock::now() < give_up)
          co_await pause(std::chrono::milliseconds(1));
      }
      if (chunk.empty()) continue;  // an empty chunk would end the body
      auto [chunk_ec, sent] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), as_tuple(use_awaitable));
      if (chunk_ec) co_return false;
    }
    auto [last_ec, sent] = co_await asio::async_write(stream, http::make_chunk_last(), as_tuple(use_awaitable));
    co_return !last_ec && reusable;
  }

  template <class Ws>
  static Task<void> ws_reader(Ws& ws, Server& server, const std::shared_ptr<WsPeer>& peer) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      WsFrame frame{ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                    beast::buffers_to_string(buffer.data())};
      if (server.handlers_.ws_message) server.handlers_.ws_message(peer, frame);
    }
  }

  template <class Ws>
  static Task<void> ws_writer(Ws& ws, ChannelReceiver<WsFrame>& queue) {
    try {
      for (;;) {
        auto frame = co_await queue.receive();
        if (!frame) co_return;
        if (frame->kind == WsFrame::Kind::close) {
          // Keep going: the reader ends when the peer answers the close.
          auto [ec] = co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          if (ec) co_return;
          continue;
        }
        if (frame->kind == WsFrame::Kind::ping) {
          auto [ec] = co_await ws.async_ping({}, as_tuple(use_awaitable));
          if (ec) co_return;
          continue;
        }
        ws.text(frame->kind == WsFrame::Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame->data), as_tuple(use_awaitable));
        if (ec) co_return;
      }
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled because the reader ended
    }
  }

  template <class Stream>
  static Task<void> run_websocket(Stream stream, http::request<http::string_body> req, Request request,
                                  Server& server) {
    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(ws_message_limit);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velmora-devhub"); }));
    auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
    if (ec) co_return;
    auto [sender, receiver] = make_channel<WsFrame>();
    auto peer = std::make_shared<WsPeer>(std::move(request), std::move(sender));
    ws.control_callback([&server, &peer](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && server.handlers_.ws_ping) server.handlers_.ws_ping(peer);
      if (kind == websocket::frame_type::pong && server.handlers_.ws_pong) server.handlers_.ws_pong(peer);
    });
    if (server.handlers_.ws_open) server.handlers_.ws_open(peer);
    co_await (ws_reader(ws, server, peer) || ws_writer(ws, receiver));
    receiver.close();
    if (server.handlers_.ws_closed) server.handlers_.ws_closed(peer);
  }

  static Reply answer(Server& server, const Request& request) {
    try {
      if (server.handlers_.http) return server.handlers_.http(request);
      return Reply::json(404, Json{{"erreur", "introuvable"}});
    } catch (const std::exception& e) {
      return Reply::json(500, Json{{"erreur", std::string("erreur interne : ") + e.what()}});
    }
  }

  template <class Stream>
  static Task<void> serve_http(Stream stream, Server& server) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(server.options_.body_limit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      Request request = to_request(req);
      if (websocket::is_upgrade(req)) {
        std::optional<Reply> refusal;
        try {
          refusal = server.handlers_.upgrade ? server.handlers_.upgrade(request)
                                             : std::optional(Reply::json(404, Json{{"erreur", "introuvable"}}));
        } catch (const std::exception& e) {
          refusal = Reply::json(500, Json{{"erreur", e.what()}});
        }
        if (refusal) {
          co_await write_reply(stream, *refusal, req.version(), false);
          break;
        }
        co_await run_websocket(std::move(stream), std::move(req), std::move(request), server);
        co_return;
      }
      Reply reply = answer(server, request);
      if (!co_await write_reply(stream, reply, req.version(), req.keep_alive())) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  static Task<void> serve_tls(tcp::socket socket, Server& server) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server.ssl_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (ec) co_return;
    co_await serve_http(std::move(stream), server);
  }

  static Task<void> accept_loop(Server& server) {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor_->async_accept(as_tuple(use_awaitable));
      if (ec) {
        if (!server.acceptor_->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto ignore = [](std::exception_ptr) {};
      if (server.ssl_) {
        asio::co_spawn(server.io_, serve_tls(std::move(socket), server), ignore);
      } else {
        asio::co_spawn(server.io_, serve_http(beast::tcp_stream(std::move(socket)), server), ignore);
      }
    }
  }
};

Server::Server(Options options, Handlers handlers) : options_(std::move(options)), handlers_(std::move(handlers)) {}

Result<std::unique_ptr<Server>> Server::start(Options options, Handlers handlers) {
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handlers)));
  try {
    if (server->options_.tls) {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      const auto& tls = *server->options_.tls;
      ctx->use_certificate_chain(asio::buffer(tls.cert_pem));
      ctx->use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
      server->ssl_ = std::move(ctx);
    }
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server->options_.port);
    server->acceptor_.emplace(server->io_);
    server->acceptor_->open(endpoint.protocol());
    server->acceptor_->set_option(tcp::acceptor::reuse_address(true));
    server->acceptor_->bind(endpoint);
    server->acceptor_->listen();
    server->port_ = server->acceptor_->local_endpoint().port();
  } catch (const std::exception& e) {
    return fail(std::string("serveur sur 127.0.0.1 : ") + e.what());
  }
  asio::co_spawn(server->io_, Impl::accept_loop(*server), [](std::exception_ptr) {});
  server->thread_ = std::thread([s = server.get()] {
    for (;;) {
      try {
        s->io_.run();
        return;
      } catch (...) {  // NOLINT(bugprone-empty-catch): a handler fault must not take the whole server down
      }
    }
  });
  return server;
}

void Server::stop() {
  if (stopped_.exchange(true)) return;
  asio::post(io_, [this] {
    beast::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Server::~Server() { stop(); }

}  // namespace velmora::devhub
