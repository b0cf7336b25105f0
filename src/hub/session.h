// The hub link: one WebSocket session at "/api/agent" at a time, run by the
// supervisor for the life of the process, and the dispatch of the hub's
// messages. Everything here runs on the runtime: the supervisor task (which
// awaits each session), and beside each session its reader, writer, pinger
// and reconnect watcher, all aborted when the session ends. Hand-offs to the
// other subsystems go through HubLinks, filled once by the application.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/login.h"
#include "net/websocket.h"
#include "state/core.h"
#include "util/async.h"
#include "util/json.h"

namespace velmora::hub {

inline constexpr std::chrono::seconds ping_period{20};
inline constexpr std::chrono::seconds connect_limit{30};
inline constexpr std::chrono::seconds first_backoff{2};
inline constexpr std::chrono::seconds max_backoff{60};
inline constexpr std::uint64_t max_hub_message = 64ull << 20;
// A session whose hub has taken no byte for this long while data waited for it
// ends (and the supervisor connects again after its back-off). A hub takes
// what it reads only as its kernel opens the window, a segment at a time: on
// loopback (64 KiB segments) a hub reading 1,000 B/s acknowledges once every
// 65 s, and the pings sample every 20 s.
inline constexpr std::chrono::seconds stall_limit{120};
inline constexpr const char* revoked_message = "Ce PC a été déconnecté de Velmora : reconnectez-vous.";
inline constexpr const char* stalled_text = "le hub ne lit plus depuis 120 s";
static_assert(stall_limit == std::chrono::seconds(120), "stalled_text tells the limit");

struct HubLinks {
  std::shared_ptr<auth::Auth> auth;  // logout after a revoked token
  // "req", "cancel", "ws_open", "ws_msg" and "ws_close", handed to the tunnel as
  // they come; the kind is the message's "t".
  std::function<void(const std::string& kind, const Json& message)> tunnel_message;
  // After each session: the tunnel ends what the session started.
  std::function<void()> end_tunnel_session;
  // The storage status and full inventory, awaited once per session after "hello".
  std::function<Task<void>()> send_inventory;
  // "fetch", "upload", "delete", "prove": starts the request and returns at once.
  std::function<void(Json message)> storage_request;
  // After each session: storage ends the requests that only answer it.
  std::function<void()> end_storage_session;
  // Once, when the supervisor starts (the tray's GPU item).
  std::function<Task<void>()> on_supervisor_start;
};

struct SessionError {
  std::string text;
  // The status with which the hub refused the upgrade, when it did.
  std::optional<unsigned> http_status;
};
using SessionResult = std::expected<void, SessionError>;

// One session to its end: success when the hub closed it, the stream ended or
// hub_reconnect fired; otherwise the error. Connecting (TCP, TLS, upgrade) is
// limited to 30 s and ends early on hub_reconnect.
[[nodiscard]] Task<SessionResult> hub_session(std::shared_ptr<Core> core, HubLinks& links);

// Starts a session's outgoing channel: queues the first ping, "hello" and a
// copy of the last GPU status, in that order, then makes `sender` the
// program's. The last two under the status's lock, under which every status
// is kept and queued (app::gpu_state_links): a status made meanwhile is that
// copy or follows it, so the hub reads statuses in the order they were made.
void open_outgoing(Core& core, const HubSender& sender);

// Handles one text frame of the hub (ignored unless a JSON object with a known "t").
Task<void> dispatch_message(const std::shared_ptr<Core>& core, HubLinks& links, const std::string& text);

// The session address: "https://" becomes "wss://", "http://" "ws://", then "/api/agent".
std::string agent_url(std::string_view hub_url);

// Never returns: loads the stored token, then runs sessions with a back-off
// of 2, 4 … 60 s between them; a refusal with HTTP 401 logs the PC out.
Task<void> hub_supervisor(std::shared_ptr<Core> core, HubLinks links);

// What the connection tells of the hub's intake at one ping.
struct IntakeSample {
  std::uint64_t taken = 0;  // bytes the hub has taken so far (acknowledged)
  bool bytes_wait = false;  // bytes wait for it in the kernel's send queue
};
// The sample of a connection: what its peer acknowledged; where the kernel
// does not tell, what its socket took.
IntakeSample connection_intake(const net::WebSocket& ws);

// The hub's intake, sampled at each ping: fed the time, the bytes the hub has
// taken so far and whether data waits for it (a write under way, a message
// queued or bytes in the kernel's send queue). Stalled when the hub has taken
// no byte, and data has waited, since a sample stall_limit ago or more: the
// last one that saw bytes taken or nothing waiting. A hub that reads nothing
// while it is sent nothing is not stalled; one that takes a little now and
// then is not either, however long the writes take to complete.
class IntakeWatch {
 public:
  explicit IntakeWatch(SteadyTime start) : since_(start) {}
  [[nodiscard]] bool stalled(SteadyTime now, std::uint64_t bytes_taken, bool data_waits);

 private:
  std::uint64_t taken_ = 0;
  SteadyTime since_;
};

// The stored token is used only with the expected prefix.
bool accept_stored_token(const std::optional<std::string>& token);
std::chrono::seconds next_backoff(std::chrono::seconds backoff);

}  // namespace velmora::hub
