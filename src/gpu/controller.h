// The GPU controller: the one long-lived task that decides, every 3 s or at
// once when its wake is raised, whether the card may be lent now, and acts on
// it (installation, start, switch and stop of the local service, model
// synchronisations), publishing its verdict after every evaluation. Its
// collaborators come in ControllerLinks so that every step runs in virtual
// time in tests. GpuController is owned by the controller task alone.
#pragma once

#include "gpu/detect/detect.h"
#include "gpu/rules.h"
#include "gpu/shared.h"
#include "gpu/status.h"
#include "state/guarded.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

using namespace std::chrono_literals;

inline constexpr Duration evaluation_pause = 3s;
inline constexpr std::int64_t start_grace_seconds = 30;
inline constexpr std::int64_t switch_spacing_seconds = 20;
inline constexpr std::int64_t image_idle_seconds = 120;
inline constexpr Duration exit_backoff = 30s;
inline constexpr Duration llm_install_spacing = 600s;
inline constexpr Duration llm_start_backoff_step = 60s;
inline constexpr std::uint32_t llm_start_backoff_max_steps = 10;
inline constexpr Duration image_backoff = 1800s;
inline constexpr Duration sync_interval = 3600s;
inline constexpr std::uint64_t image_min_total_mb = 6000;
inline constexpr Duration drain_limit = 45s;
inline constexpr Duration forced_drain_limit = 15s;
inline constexpr Duration drain_poll = 300ms;

// A started service process, as the controller uses it.
struct ServiceChild {
  std::uint32_t pid = 0;
  // Without waiting: the exit text once the process has ended.
  std::function<std::optional<std::string>()> poll_exit;
  std::function<bool()> reaped;
  // Ends the process with its whole tree and waits for it.
  std::function<Task<void>()> kill_tree;
};

struct RunningService {
  ServiceChild child;
  GpuMode mode = GpuMode::llm;
};

// What the controller needs of the rest of the program; app fills it.
struct ControllerLinks {
  // The settings, the session, the hub's offer, the status and the wake.
  StateLinks state;
  std::shared_ptr<GpuShared> shared;
  std::function<GpuDetector()> detect;
  // The desktop readings the sharing rules use; they may wait on the session
  // bus, so wiring runs them off the runtime's threads.
  std::function<Task<SystemState>(const GpuSettings&)> read_system;
  // Whether the service of a kind ("llm", "image") is installed.
  std::function<bool(std::string_view kind)> runtime_installed;
  // Why this platform never offers images; none where it can.
  std::optional<std::string> image_unavailable;
  std::function<Task<Result<ServiceChild>>(GpuMode mode)> start_service;
  // ComfyUI's node list after a start (stored in the file and the lists); may be empty.
  std::function<Task<std::vector<std::string>>()> fetch_comfy_nodes;
  // Bodies of the installation tasks; the error text on failure.
  std::function<Task<Status>(std::string kind)> install;
  // Bodies of the model synchronisations. Either may be empty: it is then not run.
  std::function<Task<void>(std::vector<LlmModel> offered, bool offer_received, std::uint64_t total_mb,
                           std::uint64_t reserve_mb)>
      sync_ollama_models;
  std::function<Task<void>(std::vector<ImageModel> fitting)> sync_comfy_models;
  // Aborts the tunnel's requests: all of them, or those of one service ("ollama", "comfy").
  std::function<void(std::optional<std::string> svc)> abort_tunnel_requests;
  // The node list saved by an earlier run; empty when missing or unreadable.
  std::function<std::vector<std::string>()> read_comfy_nodes;
};

// A task the controller started: its handle and, once it ends, its result.
struct HeldTask {
  AbortHandle handle;
  std::shared_ptr<Guarded<std::optional<Status>>> result;
  [[nodiscard]] bool finished() const { return handle.finished(); }
};

struct InstallSlot {
  std::string kind;  // "llm" or "image"
  HeldTask task;
};

struct GpuController {
  explicit GpuController(ControllerLinks links);

  ControllerLinks links;
  GpuShared& shared;
  std::optional<RunningService> service;
  GpuDetector detector;
  std::optional<InstallSlot> install;
  std::string llm_install_error;
  std::string last_key;
  SteadyTime last_switch;
  SteadyTime last_request;
  std::optional<SteadyTime> free_since;
  std::optional<SteadyTime> image_retry_at;
  std::optional<SteadyTime> llm_retry_at;
  std::optional<SteadyTime> ollama_synced_at;
  std::optional<SteadyTime> comfy_synced_at;
  std::uint32_t llm_failures = 0;
  std::optional<HeldTask> ollama_task;
  std::optional<HeldTask> comfy_task;
};

// One evaluation; ends when its stops, start and publication are done.
Task<void> controller_step(GpuController& controller);

// The mode to run now, from the running one, the wanted one and the lists.
GpuMode choose_mode(GpuController& controller, std::optional<GpuMode> running, const SharedModelLists& lists);

// Stops the running service: ("draining", reason) published, the tunnel's
// requests let finish (at most 45 s, 15 s when forced) then aborted, and the
// process tree ended. Forced also aborts both model synchronisations.
Task<void> stop_service(GpuController& controller, std::string reason, bool forced, const PidSet& own_pids);

// Steps for ever: one evaluation, then 3 s or a wake of state.wake, whichever
// comes first; a wake makes the next evaluation synchronise the models again.
Task<void> run_controller(GpuController& controller);

// The task body started at setup.
Task<void> gpu_controller_task(ControllerLinks links);

// "comfy_nodes.json" of the local folder as a list of texts; empty when
// missing, unreadable or not an array of texts.
std::vector<std::string> read_comfy_nodes_file(const std::filesystem::path& local_dir);

}  // namespace velmora::gpu
