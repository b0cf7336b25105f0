// A small HTTP(S) + WebSocket server on 127.0.0.1 for the development hub and
// the fake local services. One thread of its own runs every connection; the
// handlers are called on that thread, one at a time, and answer with a scripted
// `Reply` (status, headers, body, delays, a stall or a cut-off body).
// WsPeer's send/close may be called from any thread.
#pragma once

#include "devhub/tls.h"
#include "util/channel.h"
#include "util/json.h"
#include "util/result.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/text.h"

namespace velmora::devhub {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as received.
struct Request {
  std::string method;
  std::string target;  // path and query, as sent
  Headers headers;     // in arrival order, names as sent
  std::string body;

  [[nodiscard]] std::string path() const;  // the target without its query
  // A query parameter, percent-decoded; none when absent.
  [[nodiscard]] std::optional<std::string> query(std::string_view name) const;
  // First header of that name (case-insensitive); none when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Non-empty: the body goes out with chunked encoding, one chunk per element
  // (`body` is then unused), `chunk_delay` before each.
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay{0};  // before the status line
  std::chrono::milliseconds chunk_delay{0};
  // Set: chunk i goes out once this returns true for it (asked every
  // millisecond, for 30 s at most), so a test paces the body by what its
  // client has taken rather than by real time.
  std::function<bool(std::size_t)> chunk_gate;
  // The head goes out (with the body's length), then nothing until the peer leaves.
  bool stall_after_headers = false;
  // The head announces the whole body, only this many bytes follow, then the
  // connection is dropped.
  std::optional<std::size_t> cut_after;

  static Reply json(unsigned status, const Json& body);
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply html(std::string body);
  Reply& with_header(std::string name, std::string value) &;
  Reply&& with_header(std::string name, std::string value) &&;
};

// One stored file answered with byte ranges: no or an unreadable "Range" gives
// 200 with the whole content; "bytes=N-" or "bytes=N-M" within it gives 206
// with Content-Range; a start at or beyond the end gives 416.
[[nodiscard]] Reply range_reply(const Request& request, const std::string& content,
                                std::string content_type = "application/octet-stream");

using velmora::percent_decode;

// A WebSocket frame, either direction.
struct WsFrame {
  enum class Kind { text, binary, close, ping };
  Kind kind = Kind::text;
  std::string data;
};

// The server's side of one open WebSocket.
class WsPeer {
 public:
  WsPeer(Request upgrade, ChannelSender<WsFrame> out) : upgrade_(std::move(upgrade)), out_(std::move(out)) {}
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  const Request& upgrade() const { return upgrade_; }
  // False once the connection has ended.
  bool send_text(std::string text) const { return out_.send({WsFrame::Kind::text, std::move(text)}); }
  bool send_binary(std::string bytes) const { return out_.send({WsFrame::Kind::binary, std::move(bytes)}); }
  bool ping() const { return out_.send({WsFrame::Kind::ping, {}}); }
  // A normal close frame; the peer's answer ends the connection.
  bool close() const { return out_.send({WsFrame::Kind::close, {}}); }
  [[nodiscard]] bool open() const { return !out_.closed(); }

 private:
  Request upgrade_;
  ChannelSender<WsFrame> out_;
};

struct Handlers {
  std::function<Reply(const Request&)> http = nullptr;
  // WebSocket upgrades: none accepts; a Reply refuses the upgrade with that answer.
  // Unset: every upgrade is refused with 404.
  std::function<std::optional<Reply>(const Request&)> upgrade = nullptr;
  std::function<void(const std::shared_ptr<WsPeer>&)> ws_open = nullptr;
  std::function<void(const std::shared_ptr<WsPeer>&, const WsFrame&)> ws_message = nullptr;
  std::function<void(const std::shared_ptr<WsPeer>&)> ws_ping = nullptr;
  std::function<void(const std::shared_ptr<WsPeer>&)> ws_pong = nullptr;
  std::function<void(const std::shared_ptr<WsPeer>&)> ws_closed = nullptr;
};

class Server {
 public:
  struct Options {
    std::uint16_t port = 0;          // 0: any free port
    std::optional<TlsIdentity> tls;  // none: plain HTTP and WS
    std::size_t body_limit = 256u << 20;
  };

  // Binds 127.0.0.1 at once (the port is known on return) and starts the thread.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(Options options, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return static_cast<bool>(ssl_); }
  // Stops accepting and ends every connection; idempotent.
  void stop();

 private:
  Server(Options options, Handlers handlers);
  struct Impl;
  friend struct Impl;

  Options options_;
  Handlers handlers_;
  boost::asio::io_context io_{1};
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace velmora::devhub
