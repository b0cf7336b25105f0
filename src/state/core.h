// Core: the one shared state of the program, built once at setup and shared by
// every command, handler and task. Changing fields sit behind their own locks;
// no lock is ever held across a suspension. Also the four helpers every
// subsystem uses to reach it.
#pragma once

#include "settings/settings.h"
#include "state/guarded.h"
#include "state/hub_config.h"
#include "state/snapshot.h"
#include "util/async.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/wake_signal.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

namespace net {
class HttpClient;
}
namespace platform {
class Desktop;
}

// Where page events go: every window showing the built-in page. Called from any
// thread; implementations hand the event to the main thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
};

using HubSender = ChannelSender<std::string>;

struct CoreParts {
  std::shared_ptr<platform::Desktop> app;  // null in tests without a desktop
  std::shared_ptr<EventSink> events;       // null: events are dropped
  std::filesystem::path data_dir;
  std::filesystem::path local_dir;
  std::shared_ptr<net::HttpClient> http_client;
  Executor executor;           // the runtime
  Executor blocking_executor;  // the blocking pool
  Clock* clock = nullptr;      // null: the system clock
};

// The device token and the origin ("https://host[:port]") of the hub that
// issued it: the token is only ever sent to that origin.
struct DeviceToken {
  std::string value;
  std::string origin;
  bool operator==(const DeviceToken&) const = default;
};

struct SettingsChange {
  Settings old_settings;
  Settings new_settings;
};

class Core {
 public:
  // Loads the settings from data_dir and starts from the initial snapshot.
  static std::shared_ptr<Core> create(CoreParts parts);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::shared_ptr<platform::Desktop> app_handle;
  const std::shared_ptr<EventSink> events;
  const std::filesystem::path data_dir;
  const std::filesystem::path local_dir;
  const std::shared_ptr<net::HttpClient> http_client;
  const Executor executor;
  const Executor blocking_executor;
  Clock& clock;

  Guarded<Settings> current_settings;
  Guarded<Snapshot> snapshot;
  Guarded<HubConfig> hub_config;
  Guarded<std::optional<DeviceToken>> token;
  Guarded<std::optional<HubSender>> hub_sender;
  WakeSignal hub_reconnect;
  WakeSignal gpu_wake;
  WakeSignal storage_wake;
  Guarded<std::optional<Json>> last_gpu_status;
  Guarded<std::optional<Json>> last_storage_status;
  // Whether the last system notification failed, so that a server that keeps
  // failing is logged once.
  std::atomic<bool> notifications_failing{false};

  // The one settings writer. `edit` gets the settings in force and returns the
  // new ones; under one lock the result is saved to "reglages.json" and only
  // then put in force. Calls apply in the order they arrive; the file and
  // current_settings always end equal. A save error leaves both unchanged.
  Task<Result<SettingsChange>> update_settings(std::function<Settings(const Settings&)> edit);

 private:
  explicit Core(CoreParts parts);
  std::mutex settings_write_mutex_;
  asio::strand<Executor> settings_strand_;
};

// The origin of a hub address; empty when it has none (it does not parse).
std::string hub_origin(std::string_view hub_url);
// "Bearer " + the device token, when one is held and was issued by the hub at
// `hub_url` (same origin): a request to any other address goes without it.
std::optional<std::string> bearer_header(const Core& core, std::string_view hub_url);
// Whether the token held was issued by the hub address in force; on any other
// address the PC counts as signed out.
bool holds_token_for_current_hub(const Core& core);
// normalize_hub_url of the settings' hub_url.
std::string current_hub_url(const Core& core);
// The largest answer read from the hub's HTTP API, login included: a catalogue
// or a list of notifications is a few hundred KB; past this the call fails.
inline constexpr std::uint64_t hub_answer_cap = std::uint64_t(4) << 20;
// Hands the message (compact, sorted keys) to the current session; false when
// no session runs or its writer has ended. Never logs. Never waits for room:
// the session bounds its queue by pausing what fills it (the tunnel's replies,
// the reading of the hub's requests), not these messages.
bool send_to_hub(Core& core, const Json& message);
// The same, ahead of the data queued for the hub: a small status message
// (the GPU's, its off report at the end) that must not wait behind it.
bool send_to_hub_ahead(Core& core, const Json& message);
// Pushes the whole snapshot to the page as "etat".
void publish_state(Core& core);
// Writes the snapshot under its lock, then publishes it.
void update_snapshot(Core& core, const std::function<void(Snapshot&)>& change);

}  // namespace velmora
