// HTTPS connections (server_connection.h).
#include "devhub/server_connection.h"

namespace velmora::devhub {

// Handshakes as the server with the shared SSL context before any HTTP; a failed handshake ends
// the connection with no answer.
Task<void> Server::Impl::serve_tls(tcp::socket socket, Server& server) {
  TlsStream stream(PlainStream(std::move(socket)), *server.ssl_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;
  co_await serve_http(std::move(stream), server);
}

}  // namespace velmora::devhub
