// What the session shares with the tunnel: the handles of running tunnel
// requests and the channels of open WebSocket relays, both by the hub's "id",
// and the starters of both. The tunnel module fills the starters and removes
// its own entries as its tasks end; until it does, the tunnel kinds are
// logged and dropped. Any thread; each map has its own lock, never held
// together with another.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/async.h"
#include "util/channel.h"
#include "util/json.h"

namespace velmora::hub {

// One frame for a relay's local WebSocket.
struct RelayFrame {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
};

class TunnelLink {
 public:
  struct Starters {
    // Starts a tunnel request task (the whole "req" message) and returns its handle.
    std::function<AbortHandle(const std::string& id, Json message)> start_request;
    // Starts a relay task (the whole "ws_open" message); it registers its channel itself.
    std::function<void(const std::string& id, Json message)> open_relay;
  };

  TunnelLink() = default;
  explicit TunnelLink(Starters starters) : starters_(std::move(starters)) {}
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;

  // The session's hand-offs, by kind.
  void on_req(const Json& message);
  void on_cancel(const Json& message);
  void on_ws_open(const Json& message);
  void on_ws_msg(const Json& message);
  void on_ws_close(const Json& message);

  // After each session: aborts every request (or those of one service) and
  // drops every relay channel, which ends the relays.
  void abort_requests(std::optional<std::string> svc = std::nullopt);

  // For the tunnel's tasks.
  void remove_request(const std::string& id);
  void put_relay(const std::string& id, ChannelSender<RelayFrame> channel);
  void remove_relay(const std::string& id);
  [[nodiscard]] std::size_t running_requests() const;
  [[nodiscard]] std::size_t open_relays() const;

 private:
  struct Running {
    std::string svc;
    AbortHandle handle;
  };
  Starters starters_;
  mutable std::mutex requests_mutex_;
  std::map<std::string, Running> requests_;
  mutable std::mutex relays_mutex_;
  std::map<std::string, ChannelSender<RelayFrame>> relays_;
};

// Standard Base64 with padding; none when the text is not valid Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora::hub
