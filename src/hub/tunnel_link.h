// What the session shares with the tunnel: the running tunnel requests and the
// channels of open WebSocket relays, both by the hub's "id", and the starters
// of both tasks, which the tunnel module fills. Each task is started with a
// generation number of its own, and removes only the entry of its own
// generation: a later "req" or "ws_open" with the same id keeps its entry.
// A request replaced by a later one under its id can no longer be cancelled,
// but it is still kept (by generation) until it ends, so that the end of its
// session, and a stop of its service, still abort it.
// Any thread; each map has its own lock, taken requests first when both are
// needed, never held across a suspension.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/core.h"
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

class TunnelLink;

// What a tunnel task is started with.
struct TunnelCall {
  std::shared_ptr<TunnelLink> link;
  std::shared_ptr<Core> core;
  std::string id;
  Json message;  // the whole "req" or "ws_open"
  std::uint64_t generation = 0;
};

class TunnelLink : public std::enable_shared_from_this<TunnelLink> {
 public:
  struct Starters {
    // Starts a tunnel request task and returns its handle.
    std::function<AbortHandle(TunnelCall call)> start_request;
    // Starts a relay task, which registers its channel itself once connected.
    std::function<AbortHandle(TunnelCall call)> open_relay;
  };

  TunnelLink() = default;
  explicit TunnelLink(Starters starters) : starters_(std::move(starters)) {}
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;

  // The session's hand-offs, by kind.
  void on_req(const std::shared_ptr<Core>& core, const Json& message);
  void on_cancel(const Json& message);
  void on_ws_open(const std::shared_ptr<Core>& core, const Json& message);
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
  };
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

// Spare buffers for outgoing hub messages. The session's writer gives each
// message's buffer back once it is written, and the tunnel writes its next
// "data" message into one: a transfer then allocates, and faults in, no new
// memory per message. A buffer is taken for the size of the message to come:
// the smallest spare with that room, else a new one with that room rounded up
// to message_buffer_step, so that it never grows (and moves) while it is
// written and messages of a similar size share buffers; messages smaller than
// a step get a buffer of their own size and are not kept. Spares hold at most
// spare_message_bytes together, enough for what the session's queue holds at
// its bound (tunnel::hub_queue_limit) and the messages being filled and
// written, so that a transfer that fills the queue recycles its buffers; none
// is kept over spare_message_capacity. Spares that go unused from one
// trim_idle_message_buffers() to the next are freed. Any thread.
inline constexpr std::size_t spare_message_bytes = 12u << 20;
inline constexpr std::size_t spare_message_capacity = 1u << 20;
inline constexpr std::size_t message_buffer_step = 64u << 10;
// Empty, with room for at least `size` bytes.
std::string take_message_buffer(std::size_t size);
void give_back_message_buffer(std::string buffer);
// Frees every spare when none was taken since the last call; the session's
// pinger calls it, so an idle program holds no spares for long.
void trim_idle_message_buffers();
// The room that spares hold now.
std::size_t spare_message_buffer_bytes();

// The "data" message of one chunk of a tunnel request, as send_to_hub would
// write it (sorted keys), into `out` (its content replaced; its room reused):
// {"b64":"<chunk in Base64>","id":<id_json>,"t":"data"}. Base64 needs no
// escaping, and a JSON writer's byte-by-byte pass over a large text would cost
// more than the rest; `id_json` is the id already written as JSON.
void write_data_message(std::string& out, std::string_view id_json, std::string_view chunk);
// Its size in bytes.
std::size_t data_message_size(std::string_view id_json, std::size_t chunk_size);

// Whether an entry of service `svc` is aborted by that filter: every entry
// without a filter, else those whose service name equals it byte for byte.
bool matches_service_filter(const std::optional<std::string>& filter, const std::string& svc);

}  // namespace velmora::hub
