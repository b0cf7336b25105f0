// The connection side of Server, shared by the units that compile it. Plain
// and TLS connections both run as an AnyStream, so Beast's templates are
// compiled for one stream type; the HTTP and the WebSocket half compile in
// units of their own (as one unit, the coroutines of both halves over two
// stream types took ten minutes to optimise in a release build).
#pragma once

#include "devhub/any_stream.h"
#include "devhub/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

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

  // server_http.cpp: true when the connection can carry another request.
  static Task<bool> write_reply(AnyStream& stream, const Reply& reply, unsigned version, bool keep_alive);
  static Task<void> serve_http(AnyStream stream, Server& server);
  static Task<void> serve_plain(tcp::socket socket, Server& server);
  static Task<void> serve_tls(tcp::socket socket, Server& server);

  // server_websocket.cpp.
  static Task<void> run_websocket(AnyStream stream, http::request<http::string_body> req, Request request,
                                  Server& server);
  template <class Ws>
  static Task<void> ws_reader(Ws& ws, Server& server, const std::shared_ptr<WsPeer>& peer);
  template <class Ws>
  static Task<void> ws_writer(Ws& ws, ChannelReceiver<WsFrame>& queue);

  static Task<void> accept_loop(Server& server);
};

}  // namespace velmora::devhub
