// The tunnel's registry: the running requests and the channels of open
// WebSocket relays, both by the hub's "id", and the starters of both tasks.
// The hub session hands it its messages by kind (on_message) and ends it with
// each session (end_session). Each task is started with a
// generation number of its own, and removes only the entry of its own
// generation: a later "req" or "ws_open" with the same id keeps its entry.
// A request replaced by a later one under its id can no longer be cancelled,
// but it is still kept (by generation) until it ends, so that the end of its
// session, and a stop of its service, still abort it. At most
// max_held_requests are held at once, replaced ones included, with at most
// max_held_request_bytes of bodies; a "req" beyond either is refused at once
// (Starters::refuse_request) and holds nothing.
// Any thread; each map has its own lock, taken requests first when both are
// needed, never held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/async.h"
#include "util/channel.h"
#include "util/json.h"

namespace velmora::tunnel {

// One frame for a relay's local WebSocket.
struct RelayFrame {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
};

class Registry;

// Requests held at once, whether at the service's gate, waiting for one of the
// tunnel's turns or running. Each holds its "req" (its body included) and a
// task; a hub that sends requests faster than the services end them gets the
// refusals beyond, not this program's memory.
inline constexpr std::size_t max_held_requests = 256;
// The "body" texts of the requests held, together: a hub message may carry
// 64 MiB, so the count alone would let 256 of them hold 16 GiB. A request
// alone is always within it.
inline constexpr std::size_t max_held_request_bytes = 256u << 20;

// What a tunnel task is started with.
struct TunnelCall {
  std::shared_ptr<Registry> registry;
  std::string id;
  Json message;  // the whole "req" or "ws_open"
  std::uint64_t generation = 0;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  struct Starters {
    // Starts a tunnel request task and returns its handle.
    std::function<AbortHandle(TunnelCall call)> start_request;
    // Starts a relay task, which registers its channel itself once connected.
    std::function<AbortHandle(TunnelCall call)> open_relay;
    // Answers a request beyond max_held_requests, under its id.
    std::function<void(const std::string& id)> refuse_request;
  };

  Registry() = default;
  explicit Registry(Starters starters) : starters_(std::move(starters)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One of the session's messages of kind "req", "cancel", "ws_open", "ws_msg"
  // or "ws_close" (others are ignored).
  void on_message(std::string_view kind, const Json& message);
  void on_req(const Json& message);
  void on_cancel(const Json& message);
  void on_ws_open(const Json& message);
  void on_ws_msg(const Json& message);
  void on_ws_close(const Json& message);

  // Aborts every request (or those whose service name is `filter`), replaced
  // ones included; with no
  // filter or "comfy", also drops every relay channel, which stops the relays'
  // writers (their read loops go on until their local sockets end).
  void abort_tunnel_requests(const std::optional<std::string>& filter = std::nullopt);
  // After each session: abort_tunnel_requests(), and every relay started so far
  // ends at once, without a further message, so that none feeds the next session.
  void end_session();

  // For the tunnel's tasks; a generation other than the entry's changes nothing.
  void remove_request(const std::string& id, std::uint64_t generation);
  // False when the relay's session has ended meanwhile: the relay must end.
  [[nodiscard]] bool put_relay(const std::string& id, std::uint64_t generation, ChannelSender<RelayFrame> channel);
  // The relay has ended: its channel entry (if still its own) and its handle go.
  void remove_relay(const std::string& id, std::uint64_t generation);

  [[nodiscard]] std::size_t running_requests() const;   // entries by id
  [[nodiscard]] std::size_t replaced_requests() const;  // replaced, not yet ended
  [[nodiscard]] std::size_t open_relays() const;
  [[nodiscard]] std::size_t relay_tasks() const;  // relay tasks still running

 private:
  struct Running {
    std::string svc;
    AbortHandle handle;
    std::uint64_t generation = 0;
    std::size_t body_bytes = 0;  // of its "body" text
  };
  // Under requests_mutex_.
  [[nodiscard]] bool room_for_request(std::size_t body_bytes) const;
  struct Relay {
    ChannelSender<RelayFrame> channel;
    std::uint64_t generation = 0;
  };
  Starters starters_;
  std::atomic<std::uint64_t> next_generation_{1};
  mutable std::mutex requests_mutex_;
  std::map<std::string, Running> requests_;
  std::map<std::uint64_t, Running> replaced_;  // by generation; same lock
  mutable std::mutex relays_mutex_;
  std::map<std::string, Relay> relays_;
  std::map<std::uint64_t, AbortHandle> relay_tasks_;  // by generation
  std::uint64_t relays_ended_below_ = 0;              // relays of generations below it belong to ended sessions
};

// Whether an entry of service `svc` is aborted by that filter: every entry
// without a filter, else those whose service name equals it byte for byte.
bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc);

}  // namespace velmora::tunnel
