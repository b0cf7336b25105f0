// The tunnel: the hub's HTTP requests ("req") and WebSockets ("ws_open") to the
// local services on 127.0.0.1, carried over the hub session. Each request and
// each relay is a task of its own on the runtime, started through the Registry
// (registry.h), which also holds the maps by "id" and bounds the requests and
// relays held.
// Replies go through TunnelLinks::send; while the session's outgoing queue
// holds more than 8 MiB, the tasks stop reading from the local service and
// their other replies wait before they are queued, until it drains.
#pragma once

#include "gpu/shared.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "tunnel/registry.h"
#include "util/async.h"
#include "util/async_semaphore.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"
#include "util/spare_buffers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tunnel {

// Never forwarded, in either direction. Named as the tunnel's protocol notes name it.
// NOLINTNEXTLINE(readability-identifier-naming)
inline constexpr std::array<std::string_view, 9> HOP_BY_HOP_HEADERS = {
    "host",    "content-length",  "transfer-encoding", "connection",      "keep-alive",
    "upgrade", "accept-encoding", "content-encoding",  "proxy-connection"};

inline constexpr std::chrono::milliseconds gate_poll{400};
inline constexpr std::chrono::seconds gate_limit{239};  // whole seconds of waiting allowed
// A request stopped by a full queue (over hub_queue_limit, util/spare_buffers.h)
// reads on once the queue is down to this: a hub slower than the service keeps
// the queue at its bound, and stopping and restarting the transfer for each
// message taken would cost more than the message.
inline constexpr std::size_t hub_queue_resume = hub_queue_limit / 2;
// Requests sending to or streaming from a service at once; later ones wait
// their turn in order of arrival. Each running request holds a connection and
// the client's buffers, so the bound keeps descriptors and memory flat under a
// flood; a GPU serves a few generations at once (the services queue the rest
// themselves), so 64 long streams at once leave ample room for short calls.
inline constexpr std::size_t max_running_requests = 64;
inline constexpr std::uint16_t ollama_service_port = 11435;
inline constexpr std::uint16_t comfy_service_port = 8189;

inline constexpr const char* not_shared_text = "GPU non partagé en ce moment";
inline constexpr const char* comfy_not_shared_text = "ComfyUI non partagé";
inline constexpr const char* bad_path_text = "chemin invalide";
inline constexpr const char* no_mask_key_text = "clé de masquage aléatoire indisponible";

// What the tunnel needs, filled in app/wiring.cpp.
struct TunnelLinks {
  Executor executor;  // the runtime, where the tasks run
  Clock* clock = nullptr;
  std::shared_ptr<net::HttpClient> http;
  // Hands a message, already written as JSON, to the hub session; false when
  // none runs (the message is dropped).
  std::function<bool(std::string message)> send;
  // The bytes waiting in the session's outgoing queue (0 without a session).
  std::function<std::size_t()> queued_bytes;
  // Returns once the session's outgoing queue holds at most `limit` bytes, or
  // at once without a session.
  std::function<Task<void>(std::size_t limit)> wait_for_room;
  // Wakes the GPU controller after the wanted mode changed.
  std::function<void()> wake_gpu;
  // The ready, offered and sharing flags, IN_FLIGHT and the wanted mode.
  std::shared_ptr<gpu::GpuShared> gpu;
  // The turns of max_running_requests; tunnel_starters makes them when unset.
  std::shared_ptr<AsyncSemaphore> turns;
  // The services' ports on 127.0.0.1 (tests point them at fakes).
  std::uint16_t ollama_port = ollama_service_port;
  std::uint16_t comfy_port = comfy_service_port;
};

// The starters of the tasks of "req" and "ws_open".
Registry::Starters tunnel_starters(TunnelLinks links);
// A registry with those starters.
std::shared_ptr<Registry> make_registry(TunnelLinks links);

// Hands `message` to the session, written compact with sorted keys.
bool send_to_hub(const TunnelLinks& links, const Json& message);

// The service gate: the base URL of the service named `svc` ("ollama" or
// "comfy") once it is ready; none when it is not offered, sharing is off, the
// name is unknown, or it is still not ready after more than 239 whole seconds.
// A wait sets the wanted mode and raises gpu_wake once; it polls every 0.4 s.
Task<std::optional<std::string>> wait_for_service(const TunnelLinks& links, std::string_view svc);

// Performs one request and sends "res", "data"… and "end"; IN_FLIGHT counts it
// from the gate's answer to the return (or the abort), its wait for a turn
// included: a stop's drain lets the requests already admitted run.
Task<Status> proxy_request(const std::string& id, const TunnelLinks& links, const Json& message);

// A reply other than "data" ("res", "end", "error" and the relays' kinds):
// queued once the session's queue holds at most hub_queue_limit bytes, so
// that no kind of reply grows it past its bound; without a session, at once
// (and dropped). An abort while it waits sends nothing.
Task<void> send_when_room(const TunnelLinks& links, Json message);

// The task of one "req": proxy_request, "error" on failure, then its entry goes.
Task<void> tunnel_request_task(TunnelCall call, TunnelLinks links);

// The task of one "ws_open": a WebSocket to the image service, relayed both ways
// until either side ends it.
Task<void> tunnel_ws_relay(TunnelCall call, TunnelLinks links);

// Writes the hub's frames to the local socket until the channel closes, a write
// fails or a close frame has been written.
Task<void> tunnel_ws_writer(ChannelReceiver<RelayFrame> frames, net::WebSocket socket);

// The "data" message of one chunk of a request's body, as send_to_hub would
// write it (sorted keys): {"b64":"<chunk in Base64>","id":<id>,"t":"data"}.
// Each chunk is written as the whole WebSocket frame of its message, straight
// from the HTTP client's buffer (Base64 needs no escaping, and a JSON writer's
// byte-by-byte pass over a large text would cost more than the rest), masked
// as it is written; the session's writer then only seals and sends it. The
// frame's buffer is a spare message buffer, given back once sent.
//
// Once open(), the client's thread hands each frame to the session itself, so
// that a chunk wakes no task of the request's on its way; a frame finished
// before (while "res" waits for room) waits and goes first, and holds the
// transfer until then. The session's queue bounds the others: while it holds
// more than hub_queue_limit bytes no new chunk starts, and the request's
// next_chunk() waits until it is down to hub_queue_resume. After close() no
// frame goes out.
class DataFrames final : public net::ChunkWriter {
 public:
  // `id_json`: the request's id already written as JSON.
  explicit DataFrames(std::string id_json) : id_json_(std::move(id_json)) {}
  std::string start(std::size_t body_size) override;
  void append(std::string& chunk, std::string_view body) override;
  void finish(std::string& chunk) override;
  bool deliver(std::string& chunk) override;
  [[nodiscard]] bool full() const override;
  Task<void> wait_for_room() override;
  // No random mask key could be drawn for a frame: the request fails.
  [[nodiscard]] bool failed() const { return failed_.load(); }

  // From now on frames go to the session through `links` (send, queued_bytes
  // and wait_for_room), those that waited first.
  void open(const TunnelLinks& links);
  void close();

 private:
  std::string id_json_;
  net::TextFrame frame_;
  // The body's last bytes short of a group of three, encoded with the next ones.
  std::array<char, 3> carry_{};
  std::size_t carry_size_ = 0;
  std::atomic<bool> failed_{false};

  // Shared between the client's thread and the request.
  mutable std::mutex mutex_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::string> waiting_;  // finished before open()
  std::function<bool(std::string)> send_;
  std::function<std::size_t()> queued_bytes_;
  std::function<Task<void>(std::size_t)> wait_for_room_;
};
// The size of that message, without the frame.
std::size_t data_message_size(std::string_view id_json, std::size_t chunk_size);

// A request path: "/" alone or "/" followed by anything but a second "/".
bool valid_request_path(std::string_view path);
// A relay path: a request path without blanks or control bytes.
bool valid_relay_path(std::string_view path);

// Counts one request in IN_FLIGHT for its lifetime.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<std::uint32_t>& count_;
};

}  // namespace velmora::tunnel
