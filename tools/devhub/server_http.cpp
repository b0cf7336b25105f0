// The HTTP half of a connection (server_connection.h), plain or TLS.
#include "devhub/server_connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace velmora::devhub {

// True only when the write succeeded and the connection may carry another request; on false
// serve_http closes the connection.
Task<bool> Server::Impl::write_reply(AnyStream& stream, const Reply& reply, unsigned version, bool keep_alive) {
  co_await pause(reply.delay);
  // Only chunked, stalled or cut replies need the body written by hand; the rest go out in one
  // write.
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
  // Stalled and cut replies still announce the full length: with a 1000-byte body and cut_after
  // 100, the head says 1000 and only 100 bytes follow.
  if (reply.chunks.empty()) {
    head.content_length(reply.body.size());
  } else {
    head.chunked(true);
  }
  // A stalled or cut body never completes, so its head asks to close the connection.
  const bool reusable = keep_alive && !reply.stall_after_headers && !reply.cut_after;
  head.keep_alive(reusable);
  http::response_serializer<http::empty_body> serializer(head);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, as_tuple(use_awaitable));
  if (ec) co_return false;
  if (reply.stall_after_headers) {
    // Hold the connection open until the peer gives up.
    char sink[512];
    // Whatever the peer sends is discarded; only a read error, such as its closing, ends the wait.
    for (;;) {
      auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (read_ec) co_return false;
    }
  }
  if (reply.cut_after) {
    // A cut_after beyond the body sends the whole body, yet the connection is still dropped.
    std::size_t count = std::min(*reply.cut_after, reply.body.size());
    co_await asio::async_write(stream, asio::buffer(reply.body.data(), count), as_tuple(use_awaitable));
    co_return false;
  }
  for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
    const auto& chunk = reply.chunks[i];
    co_await pause(reply.chunk_delay);
    if (reply.chunk_gate) {
      // The 30 s limit counts from this chunk; when it runs out the chunk is sent anyway.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!reply.chunk_gate(i) && std::chrono::steady_clock::now() < give_up)
        co_await pause(std::chrono::milliseconds(1));
    }
    // A zero-length chunk would be read as the terminator, so it is skipped; its delay and gate
    // still apply.
    if (chunk.empty()) continue;  // an empty chunk would end the body
    auto [chunk_ec, sent] =
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), as_tuple(use_awaitable));
    if (chunk_ec) co_return false;
  }
  auto [last_ec, sent] = co_await asio::async_write(stream, http::make_chunk_last(), as_tuple(use_awaitable));
  co_return !last_ec && reusable;
}

Task<void> Server::Impl::serve_http(AnyStream stream, Server& server) {
  // The buffer lives across requests, so bytes read beyond one request stay for the next.
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request; a body over options.body_limit fails the read and closes
    // the connection.
    http::request_parser<http::string_body> parser;
    parser.body_limit(server.options_.body_limit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    Request request = to_request(req);
    if (beast::websocket::is_upgrade(req)) {
      std::optional<Reply> refusal;
      try {
        // No handler gives a 404 refusal; an exception from the handler becomes a 500 carrying its
        // message.
        refusal = server.handlers_.upgrade ? server.handlers_.upgrade(request)
                                           : std::optional(Reply::json(404, Json{{"erreur", "introuvable"}}));
      } catch (const std::exception& e) {
        refusal = Reply::json(500, Json{{"erreur", e.what()}});
      }
      if (refusal) {
        co_await write_reply(stream, *refusal, req.version(), false);
        break;
      }
      // The stream now belongs to the WebSocket, so this coroutine returns without the shutdown
      // below.
      co_await run_websocket(std::move(stream), std::move(req), std::move(request), server);
      co_return;
    }
    Reply reply = answer(server, request);
    if (!co_await write_reply(stream, reply, req.version(), req.keep_alive())) break;
  }
  beast::error_code ignored;
  stream.tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.tcp().socket().close(ignored);
}

Task<void> Server::Impl::serve_plain(tcp::socket socket, Server& server) {
  co_await serve_http(AnyStream(PlainStream(std::move(socket))), server);
}

// The handshake comes first; a failed one drops the connection with no HTTP answer.
Task<void> Server::Impl::serve_tls(tcp::socket socket, Server& server) {
  TlsStream stream(PlainStream(std::move(socket)), *server.ssl_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;
  co_await serve_http(AnyStream(std::move(stream)), server);
}

}  // namespace velmora::devhub
