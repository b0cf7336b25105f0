// The tunnel's registry: the running requests and the channels of open
// WebSocket relays, both by the hub's "id", and the starters of both tasks.
// The hub session hands it its messages by kind (on_message) and ends it with
// each session (end_session). Each task is started with a
// generation number of its own, and removes only the entry of its own
// generation: a later "req" or "ws_open" with the same id keeps its entry.
// A request replaced by a later one under its id can no longer be cancelled,
// but it is still kept (by generation) until it ends, so that the end of its
// session, and a stop of its service, still abort it. At most
// max_held_requests are held at once, replaced ones included, keeping at most
// max_held_request_bytes of messages; a "req" beyond either is refused at once
// (Starters::refuse_request) and holds nothing. Relays are bounded the same
// way (max_relays, Starters::refuse_relay); a later "ws_open" under an id in
// use ends the relay it replaces, and a relay whose queue towards its service
// passes relay_queue_limit ends (Starters::relay_ended).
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
  // What it holds queued, for the channel's count (an empty frame included).
  [[nodiscard]] std::size_t size() const { return sizeof(RelayFrame) + data.size(); }
};

class Registry;

// Requests held at once, whether at the service's gate, waiting for one of the
// tunnel's turns or running. Each holds its "req" (its body included) and a
// task; a hub that sends requests faster than the services end them gets the
// refusals beyond, not this program's memory.
inline constexpr std::size_t max_held_requests = 256;
// The "req" messages held, together, as held_bytes counts them: a hub message
// may carry 64 MiB, in "body" or in any other key, so the count alone would
// let 256 of them hold 16 GiB. A request alone whose body is as large as a
// hub message allows is always within it.
inline constexpr std::size_t max_held_request_bytes = 256u << 20;
// Relays at once, connecting or open: each holds a descriptor and a task. The
// image service's page opens one per browser tab.
inline constexpr std::size_t max_relays = 64;
// The frames a relay may hold queued towards its service, as RelayFrame::size
// counts them. A "ws_msg" that finds its relay's queue not empty and would
// take it past this ends the relay: its service does not keep up. One frame
// always fits, whatever its size.
inline constexpr std::size_t relay_queue_limit = 8u << 20;

// The memory a JSON value holds: its texts and keys with the containers'
// and nodes' own size. Not recursive: any depth is walked.
std::size_t held_bytes(const Json& value);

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
    // Answers a "ws_open" beyond max_relays, under its id.
    std::function<void(const std::string& id)> refuse_relay;
    // Tells the hub that the relay under `id` has ended (its queue was full).
    std::function<void(const std::string& id)> relay_ended;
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
  // ends at once, without a further message, so that none feeds the next
  // session nor holds its descriptor.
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
  [[nodiscard]] std::size_t relay_tasks() const;         // relay tasks still running
  [[nodiscard]] std::size_t held_request_bytes() const;  // of the requests held

 private:
  struct Running {
    std::string svc;
    AbortHandle handle;
    std::uint64_t generation = 0;
    std::size_t bytes = 0;  // held_bytes of its "req"
  };
  // Under requests_mutex_.
  [[nodiscard]] std::size_t held_locked() const;
  [[nodiscard]] bool room_for_request(std::size_t bytes) const;
  struct Relay {
    ChannelSender<RelayFrame> channel;
    std::uint64_t generation = 0;
  };
  struct RelayTask {
    std::string id;
    AbortHandle handle;  // none while its starter runs
  };
  // Under relays_mutex_: takes the relay task of `generation` and its channel
  // entry, for the caller to abort after the lock.
  AbortHandle take_relay(std::uint64_t generation);
  Starters starters_;
  std::atomic<std::uint64_t> next_generation_{1};
  mutable std::mutex requests_mutex_;
  std::map<std::string, Running> requests_;
  std::map<std::uint64_t, Running> replaced_;  // by generation; same lock
  mutable std::mutex relays_mutex_;
  std::map<std::string, Relay> relays_;
  std::map<std::uint64_t, RelayTask> relay_tasks_;  // by generation
  std::uint64_t relays_ended_below_ = 0;            // relays of generations below it belong to ended sessions
};

// Whether an entry of service `svc` is aborted by that filter: every entry
// without a filter, else those whose service name equals it byte for byte.
bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc);

}  // namespace velmora::tunnel
