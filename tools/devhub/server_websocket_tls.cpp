// WebSockets over TLS connections (server_websocket.h).
#include "devhub/server_websocket.h"

namespace velmora::devhub {

template Task<void> Server::Impl::run_websocket<TlsStream>(TlsStream stream, http::request<http::string_body> req,
                                                         Request request, Server& server);

}  // namespace velmora::devhub
