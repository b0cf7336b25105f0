// Plain HTTP connections (server_connection.h).
#include "devhub/server_connection.h"

namespace velmora::devhub {

Task<void> Server::Impl::serve_plain(tcp::socket socket, Server& server) {
  co_await serve_http(PlainStream(std::move(socket)), server);
}

}  // namespace velmora::devhub
