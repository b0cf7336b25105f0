// The connection side of Server, shared by the units that compile it. Plain
// and TLS connections, and the HTTP and the WebSocket half of each, compile in
// units of their own: as one unit, their coroutines took ten minutes to
// optimise, alone on the critical path of a release build.
#pragma once

#include "devhub/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace velmora::devhub {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

  static Task<void> pause(std::chrono::milliseconds d);
  static Reply answer(Server& server, const Request& request);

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

  // server_websocket.h; instantiated for each stream in a unit of its own.
  template <class Stream>
  static Task<void> run_websocket(Stream stream, http::request<http::string_body> req, Request request,
                                  Server& server);
  template <class Ws>
  static Task<void> ws_reader(Ws& ws, Server& server, const std::shared_ptr<WsPeer>& peer);
  template <class Ws>
  static Task<void> ws_writer(Ws& ws, ChannelReceiver<WsFrame>& queue);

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
      if (beast::websocket::is_upgrade(req)) {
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

  // server_plain.cpp and server_tls.cpp.
  static Task<void> serve_plain(tcp::socket socket, Server& server);
  static Task<void> serve_tls(tcp::socket socket, Server& server);
  static Task<void> accept_loop(Server& server);
};

}  // namespace velmora::devhub
