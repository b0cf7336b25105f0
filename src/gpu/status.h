// What the card offers now, told to the hub (message "gpu") and to the page
// (Snapshot.gpu). publish_gpu_status runs only inside the controller task, so
// publications never overlap; announce_gpu_off may run from any thread at exit.
#pragma once

#include "gpu/detect/detect.h"
#include "gpu/shared.h"
#include "settings/settings.h"
#include "state/hub_config.h"
#include "state/snapshot.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/wake_signal.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::gpu {

enum class GpuState { off, draining, available };
std::string_view state_word(GpuState state);

// What the controller and its publications read and write of the program's
// shared state; app fills it.
struct StateLinks {
  Executor executor;  // the controller's own tasks
  Clock* clock = nullptr;
  WakeSignal* wake = nullptr;  // raised: evaluate at once
  std::function<GpuSettings()> settings;
  // Whether the hub session is up.
  std::function<bool()> connected;
  // The models the hub offered last.
  std::function<HubConfig()> offer;
  // Keeps the "gpu" message for the next session and, when `send`, queues it
  // for the current one (dropped when none runs), both under the lock with
  // which a session queues its copy of the last status: so a status made while
  // a session starts is that copy or follows it, and the hub reads statuses
  // in the order they were made.
  std::function<void(const Json& message, bool send)> keep_status;
  // Hands a message to the hub session ahead of the data queued for it (the
  // off report); false when none runs.
  std::function<bool(const Json&)> send_ahead;
  // Changes the page's GpuStatus under the snapshot's lock; when `change`
  // returns true the state is pushed to the page.
  std::function<void(const std::function<bool(GpuStatus&)>& change)> show;
};

// What a publication reads and writes of the controller's record.
struct StatusContext {
  const StateLinks& state;
  GpuShared& shared;
  GpuDetector& detector;
  std::string& last_key;                // key of the last status sent
  std::optional<GpuMode> service_mode;  // mode of the running service, if one runs
  bool install_held = false;            // an installation task is held, running or not yet collected
  bool comfy_installed = false;         // ComfyUI is installed
};

// Samples the card, stores the offers in the shared flags, keeps the message
// (keep_status), sending it when its change key differs from the last one
// sent, and rewrites the page's GpuStatus (all but progression), pushing the
// snapshot to the page when that changed it. Never fails.
void publish_gpu_status(const StatusContext& context, GpuState state, std::string_view reason, const PidSet& own_pids);

// The launcher is closing or updating: clears the ready and sharing flags and
// sends {"reason":"launcher fermé","state":"off","t":"gpu"} ahead of queued
// data when a session runs.
// The change key is left as it was: during an update the controller's next
// publications, unchanged, must not take the off report back.
void announce_gpu_off(const StateLinks& state, GpuShared& shared);

// The off report no longer holds (the update failed): wakes the controller,
// whose next publication is sent to the hub even when its key is unchanged.
// Any thread.
void resend_gpu_status(const StateLinks& state, GpuShared& shared);

}  // namespace velmora::gpu
