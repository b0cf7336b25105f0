/*
 * Runs the GPU controller loop. run_controller calls controller_step over and over. Each step
 * checks, in a fixed order, a child that exited, sharing switched off, no card, no hub, a pending
 * installation and the sharing rules. It then installs what is missing, picks a mode with
 * choose_mode, stops the service through stop_service on a switch, starts a service, launches the
 * model synchronisations and publishes a verdict. Every timer that spans steps (retries, grace,
 * switch spacing, sync times) lives in GpuController's fields. Installations and synchronisations
 * run as HeldTasks that later steps poll with finished() rather than await.
 */
#include "gpu/controller.h"

#include "util/async.h"
#include "util/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

namespace velmora::gpu {

namespace {

// Truncates toward zero, so 29.9 s counts as 29 and a 30 s threshold still holds.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// False when unset, so a missing retry time never blocks anything.
bool ahead(const std::optional<SteadyTime>& t, SteadyTime now) { return t && *t > now; }

// A task started by the controller whose result it collects later.
template <class Body>
HeldTask hold_task(Executor ex, const char* name, Body body) {
  // The result slot is shared with the spawned coroutine so the controller can read it after the
  // task ends. It stays empty if the task is aborted before set runs, and controller_step reads
  // that as an interrupted installation.
  HeldTask held;
  held.result = std::make_shared<Guarded<std::optional<Status>>>();
  // Body and result are taken by value, so both live in the coroutine frame and outlive
  // hold_task's return.
  auto run = [](Body body, std::shared_ptr<Guarded<std::optional<Status>>> result) -> Task<void> {
    Status status = co_await std::move(body);
    result->set(std::move(status));
  };
  held.handle = spawn_abortable(ex, name, run(std::move(body), held.result));
  return held;
}

// Adapts a body with no result to hold_task by storing a default Status. For these tasks only
// finished() carries information.
HeldTask hold_void_task(Executor ex, const char* name, Task<void> body) {
  auto as_status = [](Task<void> body) -> Task<Status> {
    co_await std::move(body);
    co_return Status{};
  };
  return hold_task(ex, name, as_status(std::move(body)));
}

StatusContext status_context(GpuController& c) {
  return StatusContext{c.links.state,
                       c.shared,
                       c.detector,
                       c.last_key,
                       c.service ? std::optional<GpuMode>(c.service->mode) : std::nullopt,
                       c.install.has_value(),
                       c.links.runtime_installed("image")};
}

void publish(GpuController& c, GpuState state, std::string_view reason, const PidSet& own) {
  publish_gpu_status(status_context(c), state, reason, own);
}

// Empty when no service runs or its child was already reaped, since a reaped pid may by now belong
// to another process. Otherwise it is the child and its descendants.
PidSet own_pids(GpuController& c) {
  if (!c.service || (c.service->child.reaped && c.service->child.reaped())) return {};
  return own_process_tree(c.detector, {c.service->child.pid});
}

// Aborting also drops the task's result slot along with the handle.
void abort_held(std::optional<HeldTask>& task) {
  if (task) task->handle.abort();
  task.reset();
}

bool comfy_installed(GpuController& c) { return c.links.runtime_installed("image"); }

}  // namespace

// links is initialised first (declaration order), so shared and detector can read it. With no
// detect function the detector has no NVML, and steps then report that no NVIDIA card is present.
GpuController::GpuController(ControllerLinks links_in)
    : links(std::move(links_in)),
      shared(*links.shared),
      detector(links.detect ? links.detect() : GpuDetector(nullptr, [] { return std::vector<ProcessEntry>{}; })),
      last_switch(links.state.clock->now()),
      last_request(links.state.clock->now()) {
  // Empties the model lists in the shared state and seeds only the node list saved by an earlier
  // run.
  auto nodes = links.read_comfy_nodes ? links.read_comfy_nodes() : std::vector<std::string>{};
  shared.lists.write([&](SharedModelLists& lists) {
    lists.models.clear();
    lists.comfy_models.clear();
    lists.comfy_video_models.clear();
    lists.comfy_nodes = std::move(nodes);
  });
}

// One non-text element discards the whole list: ["A", 1] gives an empty list, not ["A"].
std::vector<std::string> read_comfy_nodes_file(const std::filesystem::path& local_dir) {
  std::ifstream in(local_dir / "comfy_nodes.json", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> nodes;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    nodes.push_back(item.get<std::string>());
  }
  return nodes;
}

// With no service running the default is llm. A wanted mode has priority over the automatic
// switches below.
GpuMode choose_mode(GpuController& c, std::optional<GpuMode> running, const SharedModelLists& lists) {
  const SteadyTime now = c.links.state.clock->now();
  GpuMode mode = running.value_or(GpuMode::llm);
  const bool image_offer_possible = comfy_installed(c) && !lists.comfy_models.empty() && !lists.comfy_nodes.empty();
  const std::uint32_t in_flight = c.shared.in_flight.load();

  // A wanted mode that already runs or cannot be served (llm with no models; image without
  // ComfyUI, its models or its nodes) is cleared and the current mode is kept. Otherwise it waits
  // out the 20 s switch spacing: 12 s after a switch the current mode is returned and the request
  // stays pending.
  if (auto wanted = c.shared.read_wanted_mode()) {
    if ((*wanted == GpuMode::llm && lists.models.empty()) || (*wanted == GpuMode::image && !image_offer_possible) ||
        *wanted == mode) {
      c.shared.clear_wanted_mode();
      return mode;
    }
    if (whole_seconds(now - c.last_switch) < switch_spacing_seconds) return mode;
    return *wanted;  // stays wanted until an evaluation finds it running
  }

  // Switches from llm to image when ComfyUI has models but no node list yet, no image retry wait
  // is pending, nothing is in flight and no ComfyUI sync runs. Starting ComfyUI is what fetches
  // the node list in step 17.
  if (running == GpuMode::llm && comfy_installed(c) && !lists.comfy_models.empty() && lists.comfy_nodes.empty() &&
      !ahead(c.image_retry_at, now) && in_flight == 0 && (!c.comfy_task || c.comfy_task->finished()))
    return GpuMode::image;
  // Returns to llm after 120 s without a request while images run, provided text models exist and
  // nothing is in flight.
  if (running == GpuMode::image && !lists.models.empty() && in_flight == 0 &&
      whole_seconds(now - c.last_request) >= image_idle_seconds)
    return GpuMode::llm;
  return mode;
}

// The ready flags are cleared and draining is published before waiting for in_flight to reach
// zero. Only after that wait are the leftover tunnel requests aborted and the process tree killed.
Task<void> stop_service(GpuController& c, std::string reason, bool forced, const PidSet& own) {
  Clock& clock = *c.links.state.clock;
  // A forced stop clears both sync times, so the syncs count as due again on the next step that
  // runs a service.
  if (forced) {
    abort_held(c.ollama_task);
    abort_held(c.comfy_task);
    c.ollama_synced_at.reset();
    c.comfy_synced_at.reset();
  }
  // Without a service only the forced cleanup above happens: nothing is published and last_switch
  // is unchanged.
  if (!c.service) co_return;

  c.shared.llm_ready.exchange(false);
  c.shared.image_ready.exchange(false);
  publish(c, GpuState::draining, reason, own);

  const Duration limit = forced ? forced_drain_limit : drain_limit;
  const SteadyTime began = clock.now();
  while (c.shared.in_flight.load() > 0 && clock.now() - began < limit) co_await clock.sleep_for(drain_poll);

  const GpuMode mode = c.service->mode;
  // A forced stop aborts every tunnel request, while a switch aborts only those of the service
  // being stopped.
  if (c.links.abort_tunnel_requests) {
    if (forced)
      c.links.abort_tunnel_requests(std::nullopt);
    else
      c.links.abort_tunnel_requests(std::string(mode == GpuMode::image ? "comfy" : "ollama"));
  }

  // The service is detached before kill_tree is awaited, so the controller holds no service even
  // if the kill throws.
  RunningService stopped = std::move(*c.service);
  c.service.reset();
  log::gpu()->info("arrêt de {} : {}", mode_word(mode), reason);
  if (stopped.child.kill_tree) co_await stopped.child.kill_tree();

  // Only the Ollama sync is tied to the stopped service. A ComfyUI sync keeps running across a
  // non-forced stop.
  if (mode == GpuMode::llm) {
    abort_held(c.ollama_task);
    c.ollama_synced_at.reset();
  }
  // Starts the switch spacing that choose_mode checks.
  c.last_switch = clock.now();
}

// Most early returns publish an off state. Only a step that reaches the end with a running service
// publishes available.
Task<void> controller_step(GpuController& c) {
  const StateLinks& state = c.links.state;
  Clock& clock = *state.clock;
  const GpuSettings settings = state.settings();

  // 2. A child that ended on its own.
  if (c.service && c.service->child.poll_exit) {
    // A child that ended on its own counts as an LLM failure whatever its mode, and the next start
    // is held back by 30 s.
    if (auto exited = c.service->child.poll_exit()) {
      log::gpu()->warn("{} s'est arrêté ({})", mode_word(c.service->mode), *exited);
      c.service.reset();
      c.shared.llm_ready.exchange(false);
      c.shared.image_ready.exchange(false);
      if (c.llm_failures < std::numeric_limits<std::uint32_t>::max()) ++c.llm_failures;
      c.llm_retry_at = clock.now() + exit_backoff;
    }
  }

  // Passed to sampling and publication so our own processes are not counted as foreign load.
  PidSet own = own_pids(c);

  // 4-6. Switched off, no card, no hub.
  if (!settings.actif) {
    c.shared.sharing_active.exchange(false);
    co_await stop_service(c, "désactivé", true, own);
    c.free_since.reset();
    publish(c, GpuState::off, "désactivé dans le launcher", own);
    co_return;
  }
  // Unlike the other off cases, a missing card stops nothing here.
  if (!c.detector.nvml) {
    c.shared.sharing_active.exchange(false);
    publish(c, GpuState::off, "aucune carte NVIDIA détectée", own);
    co_return;
  }
  if (!state.connected()) {
    c.shared.sharing_active.exchange(false);
    co_await stop_service(c, "hors ligne", true, own);
    publish(c, GpuState::off, "hub injoignable", own);
    co_return;
  }

  // 7. The installation slot.
  if (c.install) {
    // While an installation downloads with nothing running, the step ends here. With a service
    // running it continues, so sharing goes on.
    if (!c.install->task.finished()) {
      if (!c.service) {
        c.shared.sharing_active.exchange(false);
        publish(c, GpuState::off, "préparation (téléchargement)", own);
        co_return;
      }
    } else {
      // A finished slot is consumed once. An empty result means the task was aborted before
      // reporting; otherwise the Status error text is kept.
      InstallSlot done = std::move(*c.install);
      c.install.reset();
      std::string error;
      if (auto result = done.task.result->get(); !result)
        error = "installation interrompue";
      else if (!*result)
        error = result->error();
      // A failed ComfyUI install waits 30 min before another attempt. An LLM error is stored
      // (empty on success) for step 13 to show.
      if (done.kind == "image") {
        if (!error.empty()) {
          log::gpu()->warn("installation de ComfyUI : {}", error);
          c.image_retry_at = clock.now() + image_backoff;
        }
      } else {
        c.llm_install_error = error;
      }
    }
  }

  // 8-10. The sharing rules and the grace before a first start.
  const auto sample = sample_gpu(c.detector, own);
  SystemState system;
  if (c.links.read_system) system = co_await c.links.read_system(settings);
  // Any pause reason forces a stop and resets free_since, so the card must stay free for another
  // 30 s before a new start.
  if (auto reason = pause_reason(c.detector, settings, own, sample, c.shared.in_flight.load() > 0, system)) {
    c.shared.sharing_active.exchange(false);
    co_await stop_service(c, *reason, true, own);
    c.free_since.reset();
    publish(c, GpuState::off, *reason, own);
    co_return;
  }
  SteadyTime now = clock.now();
  if (!c.free_since) c.free_since = now;
  // The grace applies only before a start: free_since set 12 s ago with no service publishes off
  // and returns, while a running service skips this check.
  if (!c.service && whole_seconds(now - *c.free_since) < start_grace_seconds) {
    c.shared.sharing_active.exchange(false);
    publish(c, GpuState::off, "PC libre : partage dans quelques secondes", own);
    co_return;
  }

  // 11-12. Requests, the card's size and the models the hub offers.
  if (c.shared.in_flight.load() > 0) c.last_request = now;
  const std::uint64_t total = sample ? sample->total_mb : 0;
  const auto [offered_llm, offered_image, offer_received] = state.offer();
  const auto fitting = fitting_image_models(offered_image, total, settings.reserve_vram_mo);
  // Images need at least 6000 MB in total and one offered image model that fits beside the
  // reserve. image_unavailable only stops serving them; card_can_image still drives the note in
  // the final status.
  const bool card_can_image = total >= image_min_total_mb && !fitting.empty();
  const bool image_capable = card_can_image && !c.links.image_unavailable;

  // 13-14. Installations.
  if (!c.links.runtime_installed("llm")) {
    // Without Ollama installed, nothing else proceeds. A new install starts unless the last one
    // failed less than 600 s ago, in which case that error is published instead.
    if (!c.llm_install_error.empty() && ahead(c.llm_retry_at, now)) {
      publish(c, GpuState::off, fmt::format("installation impossible : {}", c.llm_install_error), own);
      co_return;
    }
    c.llm_retry_at = now + llm_install_spacing;
    c.install = InstallSlot{"llm", hold_task(state.executor, "installation d'Ollama", c.links.install("llm"))};
    publish(c, GpuState::off, "préparation (téléchargement)", own);
    co_return;
  }
  // ComfyUI is installed only beside a running service, never while another install is pending,
  // and not within 30 min of a failure.
  if (image_capable && c.service && !c.install && !comfy_installed(c) && !ahead(c.image_retry_at, now))
    c.install = InstallSlot{"image", hold_task(state.executor, "installation de ComfyUI", c.links.install("image"))};

  // 15-16. The mode, and a switch.
  const std::optional<GpuMode> running = c.service ? std::optional<GpuMode>(c.service->mode) : std::nullopt;
  // choose_mode works on a copy of the lists, so the whole decision uses one set of values.
  const GpuMode mode = choose_mode(c, running, clone_shared_model_lists(c.shared));
  // A switch is a non-forced stop: requests get up to 45 s to finish and the ComfyUI sync is not
  // aborted.
  if (c.service && c.service->mode != mode)
    co_await stop_service(c, mode == GpuMode::image ? "bascule vers les images" : "bascule vers le texte", false, own);

  // 17. A start.
  if (!c.service) {
    now = clock.now();
    // Only counted failures block a start. llm_retry_at is also set when an install begins, and
    // that alone does not block.
    if (ahead(c.llm_retry_at, now) && c.llm_failures > 0) co_return;
    c.shared.sharing_active.exchange(true);
    auto started = co_await c.links.start_service(mode);
    now = clock.now();
    if (!started) {
      // An image failure clears any wanted mode and holds off the automatic image switch for 30
      // min. LLM failures back off 60 s per consecutive failure, capped at 10 steps: the third
      // waits 180 s, the tenth and later 600 s.
      if (mode == GpuMode::image) {
        c.image_retry_at = now + image_backoff;
        log::gpu()->warn("démarrage de ComfyUI : {}", started.error());
        c.shared.clear_wanted_mode();
      } else {
        if (c.llm_failures < std::numeric_limits<std::uint32_t>::max()) ++c.llm_failures;
        c.llm_retry_at = now + std::min(c.llm_failures, llm_start_backoff_max_steps) * llm_start_backoff_step;
      }
      publish(c, GpuState::off, fmt::format("démarrage impossible : {}", started.error()), own);
      co_return;
    }
    log::gpu()->info("{} lancé pour le partage", mode_word(mode));
    c.service = RunningService{std::move(*started), mode};
    // A successful start in either mode resets the LLM failure count.
    c.llm_failures = 0;
    c.last_switch = now;
    c.last_request = now;
    if (mode == GpuMode::image) {
      std::vector<std::string> nodes;
      if (c.links.fetch_comfy_nodes) nodes = co_await c.links.fetch_comfy_nodes();
      // An empty node list after an image start delays the next automatic image switch by 30 min.
      if (nodes.empty()) c.image_retry_at = clock.now() + image_backoff;
    }
  }

  // 18-21. A service runs; the model synchronisations.
  c.shared.sharing_active.exchange(true);
  if (c.ollama_task && c.ollama_task->finished()) c.ollama_task.reset();
  if (c.comfy_task && c.comfy_task->finished()) c.comfy_task.reset();
  now = clock.now();
  // Unset counts as stale, so a time cleared by a wake or a forced stop makes a sync due on this
  // step.
  const auto stale = [&](const std::optional<SteadyTime>& at) { return !at || now - *at > sync_interval; };
  // Without a sample every model would look too big for the card, and the
  // synchronisation would delete them all.
  if (c.service->mode == GpuMode::llm && !c.ollama_task && stale(c.ollama_synced_at) &&
      c.shared.in_flight.load() == 0 && sample && c.links.sync_ollama_models) {
    c.ollama_synced_at = now;
    c.ollama_task =
        hold_void_task(state.executor, "modèles Ollama",
                       c.links.sync_ollama_models(offered_llm, offer_received, total, settings.reserve_vram_mo));
  }
  if (image_capable && !c.comfy_task && comfy_installed(c) && stale(c.comfy_synced_at) && c.links.sync_comfy_models) {
    c.comfy_synced_at = now;
    c.comfy_task = hold_void_task(state.executor, "modèles ComfyUI", c.links.sync_comfy_models(fitting));
  }
  // A card that cannot serve images advertises no image models.
  if (!image_capable) {
    c.shared.lists.write([](SharedModelLists& lists) {
      lists.comfy_models.clear();
      lists.comfy_video_models.clear();
    });
  }

  // 22-23. Flags and the verdict.
  own = own_pids(c);
  set_ready_flags(c.shared, c.service->mode);
  const SharedModelLists lists = clone_shared_model_lists(c.shared);
  std::string reason;
  // Available can still carry a note when no model can be served: a download while syncs run,
  // otherwise that none fits the card.
  if (!(!lists.models.empty() || (comfy_installed(c) && !lists.comfy_models.empty() && !lists.comfy_nodes.empty())))
    reason = (c.ollama_task || c.comfy_task) ? "téléchargement des modèles"
                                             : "aucun modèle partagé ne tient dans cette carte";
  // This platform has no image service: say so when the card could serve images.
  if (card_can_image && c.links.image_unavailable)
    reason = reason.empty() ? *c.links.image_unavailable : reason + " ; " + *c.links.image_unavailable;
  publish(c, GpuState::available, reason, own);
}

// Errors other than cancellation are logged and the loop continues, so one failing step does not
// end the controller. Cancellation is rethrown and stops it.
Task<void> run_controller(GpuController& c) {
  using namespace boost::asio::experimental::awaitable_operators;
  const StateLinks& state = c.links.state;
  for (;;) {
    try {
      co_await controller_step(c);
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      log::gpu()->error("contrôleur GPU : {}", e.what());
    }
    // Index 0 is the wake. It clears both sync times, so the next step may resync at once instead
    // of after the hourly interval.
    auto fired = co_await (state.wake->wait() || state.clock->sleep_for(evaluation_pause));
    if (fired.index() == 0) {
      c.ollama_synced_at.reset();
      c.comfy_synced_at.reset();
    }
  }
}

Task<void> gpu_controller_task(ControllerLinks links) {
  // The controller lives in this coroutine frame, so references into it stay valid until the task
  // ends.
  GpuController controller(std::move(links));
  co_await run_controller(controller);
}

}  // namespace velmora::gpu
