// The WebSocket half of a connection (server_connection.h), plain or TLS.
#include "devhub/server_connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

namespace velmora::devhub {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

// 64 << 20 bytes, 64 MiB; a longer incoming message fails the read, which ends the reader and so
// the connection.
constexpr std::size_t ws_message_limit = 64u << 20;

template <class Ws>
Task<void> Server::Impl::ws_reader(Ws& ws, Server& server, const std::shared_ptr<WsPeer>& peer) {
  for (;;) {
    // A fresh buffer for each message, so messages never run together.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) co_return;
    // Only data messages reach ws_message, as text or binary by their opcode; pings and pongs
    // arrive through the control callback.
    WsFrame frame{ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary, beast::buffers_to_string(buffer.data())};
    if (server.handlers_.ws_message) server.handlers_.ws_message(peer, frame);
  }
}

template <class Ws>
Task<void> Server::Impl::ws_writer(Ws& ws, ChannelReceiver<WsFrame>& queue) {
  try {
    for (;;) {
      auto frame = co_await queue.receive();
      // No frame means the queue was closed, and the writer ends.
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
      // The opcode is set for each frame.
      ws.text(frame->kind == WsFrame::Kind::text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame->data), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  } catch (const boost::system::system_error&) {
    co_return;  // cancelled because the reader ended
  }
}

Task<void> Server::Impl::run_websocket(AnyStream stream, http::request<http::string_body> req, Request request,
                                       Server& server) {
  websocket::stream<AnyStream> ws(std::move(stream));
  ws.read_message_max(ws_message_limit);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "velmora-devhub"); }));
  // The upgrade request has already been read, so the handshake answers it without reading again.
  auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) co_return;
  auto [sender, receiver] = make_channel<WsFrame>();
  auto peer = std::make_shared<WsPeer>(std::move(request), std::move(sender));
  // The callback holds peer by reference; it is only called during reads, which end at the await
  // below while peer still lives.
  ws.control_callback([&server, &peer](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping && server.handlers_.ws_ping) server.handlers_.ws_ping(peer);
    if (kind == websocket::frame_type::pong && server.handlers_.ws_pong) server.handlers_.ws_pong(peer);
  });
  // ws_open runs before either loop starts, so frames it sends wait in the queue.
  if (server.handlers_.ws_open) server.handlers_.ws_open(peer);
  // Both loops run together; when one finishes the other is cancelled, which is why the writer
  // catches system_error.
  co_await (ws_reader(ws, server, peer) || ws_writer(ws, receiver));
  // The queue is closed once both loops have stopped, before ws_closed is told.
  receiver.close();
  if (server.handlers_.ws_closed) server.handlers_.ws_closed(peer);
}

}  // namespace velmora::devhub
