// A plain Beast client for testing the development hub and the fakes
// themselves: HTTP(S) requests and a WebSocket, each on an io_context of its
// own, driven from the test thread. TLS always verifies the peer, against the
// CA given (or the system's roots when none is given) and the host name.
#pragma once

#include "devhub/server.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::testclient {

struct Peer {
  std::uint16_t port = 0;
  bool tls = true;
  std::optional<std::string> ca_pem;  // none: the system's trusted roots
  std::string host = "127.0.0.1";     // name checked against the certificate
};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string body_error;  // empty when the body arrived whole
};

// The head must arrive within `timeout`; a body that then stalls or breaks off
// comes back with what arrived and `body_error` set.
Result<Response> fetch(const Peer& peer, const std::string& method, const std::string& target,
                       const devhub::Headers& headers = {}, const std::string& body = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

class WsClient {
 public:
  struct Refused {
    unsigned status = 0;  // the HTTP status that refused the upgrade, 0 for other failures
    std::string text;
  };
  static std::expected<std::unique_ptr<WsClient>, Refused> connect(const Peer& peer, const std::string& target,
                                                                   const devhub::Headers& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Status send_text(const std::string& text);
  Status send_binary(const std::string& bytes);
  Status ping();
  Status close();
  // The next data frame; an error once the connection closed or nothing came in time.
  Result<devhub::WsFrame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t pongs() const { return pongs_; }

 private:
  WsClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t pongs_ = 0;
};

}  // namespace velmora::testclient
