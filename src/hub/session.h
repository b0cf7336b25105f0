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
// ends (and the supervisor connects again after its back-off).
inline constexpr std::chrono::seconds stall_limit{60};
inline constexpr const char* revoked_message = "Ce PC a été déconnecté de Velmora : reconnectez-vous.";
inline constexpr const char* stalled_text = "le hub ne lit plus depuis 60 s";

struct HubLinks {
  std::shared_ptr<auth::Auth> auth;    // logout after a revoked token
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

// Handles one text frame of the hub (ignored unless a JSON object with a known "t").
Task<void> dispatch_message(const std::shared_ptr<Core>& core, HubLinks& links, const std::string& text);

// The session address: "https://" becomes "wss://", "http://" "ws://", then "/api/agent".
std::string agent_url(std::string_view hub_url);

// Never returns: loads the stored token, then runs sessions with a back-off
// of 2, 4 … 60 s between them; a refusal with HTTP 401 logs the PC out.
Task<void> hub_supervisor(std::shared_ptr<Core> core, HubLinks links);

// The hub's intake, sampled at each ping: fed the time, the bytes the
// connection has sent so far and whether data waits for the hub (a write
// under way or a message queued). Stalled when no byte has gone out, and data
// has waited, since a sample stall_limit ago or more: the last one that saw
// bytes go out or nothing waiting. A hub that reads nothing while it is sent
// nothing is not stalled.
class IntakeWatch {
 public:
  explicit IntakeWatch(SteadyTime start) : since_(start) {}
  [[nodiscard]] bool stalled(SteadyTime now, std::uint64_t bytes_sent, bool data_waits);

 private:
  std::uint64_t sent_ = 0;
  SteadyTime since_;
};

// The stored token is used only with the expected prefix.
bool accept_stored_token(const std::optional<std::string>& token);
std::chrono::seconds next_backoff(std::chrono::seconds backoff);

}  // namespace velmora::hub
