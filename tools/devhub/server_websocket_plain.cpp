// WebSockets over plain connections (server_websocket.h).
#include "devhub/server_websocket.h"

namespace velmora::devhub {

template Task<void> Server::Impl::run_websocket<PlainStream>(PlainStream stream, http::request<http::string_body> req,
                                                         Request request, Server& server);

}  // namespace velmora::devhub
