/*
 * Fills each subsystem's links struct from Core. Plain fields are copied from Core's members,
 * while callables reach back into Core to read the settings, the snapshot and the hub sender, or
 * to publish changes. Builders that take a CoreRef capture the shared pointer, which keeps Core
 * alive as long as their callables exist. Builders that take Core& capture a reference or raw
 * pointer, so their links must be done with before Core goes. The tunnel, update and app builders
 * complete a links value that the caller has already partly filled.
 */
#include "app/links.h"

#include "gpu/services.h"

namespace velmora::app {

namespace {

// `CorePtr`: CoreRef to hold Core for as long as the links, Core* to borrow it.
template <class CorePtr>
gpu::StateLinks state_links_of(CorePtr core) {
  // Every callable captures `core` by value: a copied shared_ptr extends Core's life, while a raw
  // pointer only borrows it.
  gpu::StateLinks links;
  links.executor = core->executor;
  links.clock = &core->clock;
  links.wake = &core->gpu_wake;
  // Each call copies out only the gpu section of the current settings.
  links.settings = [core] { return core->current_settings.read([](const Settings& s) { return s.gpu; }); };
  links.connected = [core] {
    // Only the connecte state counts as connected; every other state reads as offline.
    return core->snapshot.read([](const Snapshot& s) { return s.connexion == ConnectionState::connecte; });
  };
  links.offer = [core] { return core->hub_config.get(); };
  // In order with everything else queued for the hub: a status sent ahead
  // could pass the copy that a starting session queued behind "hello".
  links.keep_status = [core](const Json& message, bool send) {
    // The status is kept even when send_to_hub fails, because its result is discarded. With send
    // false, the status is only remembered.
    core->last_gpu_status.write([&](std::optional<Json>& kept) {
      kept = message;
      if (send) (void)send_to_hub(*core, message);
    });
  };
  // The off report at the end goes ahead of the tunnel's data: the program
  // drops that data as it ends.
  links.send_ahead = [core](const Json& message) { return send_to_hub_ahead(*core, message); };
  links.show = [core](const std::function<bool(GpuStatus&)>& change) {
    bool changed = false;
    // change reports whether it altered the GPU status. The page is told only in that case, and
    // only after the snapshot write has returned.
    core->snapshot.write([&](Snapshot& snapshot) { changed = change(snapshot.gpu); });
    if (changed) publish_state(*core);
  };
  return links;
}

// Coroutine bodies take their arguments by value: the callables that start
// them may be gone before they end.
Task<Status> install_kind(std::weak_ptr<Core> weak, std::string kind) {
  // Core may have closed between the request and the task's start; the task then fails without
  // touching anything.
  auto core = weak.lock();
  if (!core) co_return fail("launcher fermé");
  const auto links = install_links(*core);
  // Any kind other than "image" installs the "llm" runtime.
  co_return co_await gpu::runtime::install_runtime(kind == "image" ? "image" : "llm", links);
}

Task<void> wait_for_hub_room(CoreRef core, std::size_t limit) {
  // With no hub session there is no queue to wait on, and the task ends at once.
  auto sender = core->hub_sender.get();
  if (sender) co_await sender->wait_for_room(limit);
}

}  // namespace

download::DownloadLinks download_links(Core& core) {
  download::DownloadLinks links;
  links.http = core.http_client;
  links.blocking = core.blocking_executor;
  links.clock = &core.clock;
  // This captures core by reference, which is why these links only borrow Core. An empty progress
  // clears the shown progression.
  links.show = [&core](std::optional<Progress> progress) {
    update_snapshot(core, [&](Snapshot& snapshot) { snapshot.gpu.progression = std::move(progress); });
  };
  links.free_space = volume_free_bytes;
  return links;
}

gpu::runtime::InstallLinks install_links(Core& core) {
  return gpu::runtime::InstallLinks{core.local_dir, gpu::runtime::host_layout(), download_links(core), {}};
}

gpu::runtime::StartLinks start_links(const Core& core, std::shared_ptr<gpu::runtime::ServiceRegistry> registry) {
  gpu::runtime::StartLinks links;
  links.local_dir = core.local_dir;
  links.layout = gpu::runtime::host_layout();
  links.http = core.http_client;
  links.blocking = core.blocking_executor;
  links.clock = &core.clock;
  links.registry = std::move(registry);
  // The port is read once, when the links are built, not on each use.
  links.llm_port = gpu::runtime::ollama_port_in_use();
  return links;
}

gpu::models::ModelLinks model_links(Core& core, std::shared_ptr<gpu::GpuShared> shared) {
  gpu::models::ModelLinks links;
  links.download = download_links(core);
  links.shared = std::move(shared);
  links.hub_url = [&core] { return current_hub_url(core); };
  links.authorization = [&core](std::string_view hub_url) { return bearer_header(core, hub_url); };
  // The models folder sits under the ComfyUI subfolder of comfy_dir, not directly in comfy_dir.
  links.models_dir = gpu::runtime::comfy_dir(core.local_dir) / "ComfyUI" / "models";
  links.room_dir = core.local_dir;
  links.free_space = volume_free_bytes;
  links.ollama_url = gpu::runtime::service_base_url("llm");
  return links;
}

gpu::StateLinks gpu_state_links(CoreRef core) { return state_links_of(std::move(core)); }
gpu::StateLinks gpu_state_links(Core& core) { return state_links_of(&core); }

gpu::ControllerLinks controller_links(const CoreRef& core, std::shared_ptr<gpu::GpuShared> shared,
                                      std::shared_ptr<gpu::runtime::ServiceRegistry> registry) {
  // Starts from gpu::controller_links, then overrides its state and install members.
  gpu::ControllerLinks links = gpu::controller_links(start_links(*core, std::move(registry)), std::move(shared));
  links.state = gpu_state_links(core);
  // Only a weak pointer is held, so a pending installation does not keep Core alive after the
  // program closes.
  links.install = [weak = std::weak_ptr<Core>(core)](std::string kind) { return install_kind(weak, std::move(kind)); };
  return links;
}

storage::StorageLinks storage_links(const CoreRef& core) {
  storage::StorageLinks links;
  links.executor = core->executor;
  links.blocking = core->blocking_executor;
  links.clock = &core->clock;
  links.wake = &core->storage_wake;
  links.settings = [core] { return core->current_settings.read([](const Settings& s) { return s.stockage; }); };
  // Switches storage off through update_settings and returns the storage settings as they were
  // before the change. A failed update returns its error instead.
  links.switch_off = [core]() -> Task<Result<StorageSettings>> {
    auto change = co_await core->update_settings([](const Settings& current) {
      Settings next = current;
      next.stockage.actif = false;
      return next;
    });
    if (!change) co_return fail(change.error());
    co_return change->old_settings.stockage;
  };
  links.hub = [core] {
    auto hub_url = current_hub_url(*core);
    auto authorization = bearer_header(*core, hub_url);
    return storage::HubCredentials{std::move(hub_url), std::move(authorization)};
  };
  links.send = [core](Json message) { return send_to_hub(*core, std::move(message)); };
  links.remember_status = [core](const Json& message) { core->last_storage_status.set(message); };
  // The page's storage error survives status updates: shown replaces every field but erreur, which
  // only show_error sets.
  links.show = [core](const StorageStatus& shown) {
    update_snapshot(*core, [&](Snapshot& s) {
      auto erreur = std::move(s.stockage.erreur);
      s.stockage = shown;
      s.stockage.erreur = std::move(erreur);
    });
  };
  links.show_error = [core](const std::string& error) {
    update_snapshot(*core, [&](Snapshot& s) { s.stockage.erreur = error; });
  };
  return links;
}

tunnel::TunnelLinks tunnel_links(const CoreRef& core, tunnel::TunnelLinks links) {
  links.executor = core->executor;
  links.clock = &core->clock;
  links.http = core->http_client;
  // Returns false when there is no hub session or when the sender refuses the message.
  links.send = [core](std::string message) {
    return core->hub_sender.read(
        [&](const std::optional<HubSender>& sender) { return sender && sender->send(std::move(message)); });
  };
  // With no session, the queue counts as empty.
  links.queued_bytes = [core] {
    return core->hub_sender.read(
        [](const std::optional<HubSender>& sender) { return sender ? sender->queued_bytes() : std::size_t{0}; });
  };
  // The coroutine takes core by value, so Core stays alive until the wait ends.
  links.wait_for_room = [core](std::size_t limit) { return wait_for_hub_room(core, limit); };
  links.wake_gpu = [core] { core->gpu_wake.raise(); };
  return links;
}

update::UpdateLinks update_links(const CoreRef& core, update::UpdateLinks links) {
  links.http = core->http_client;
  links.blocking = core->blocking_executor;
  links.clock = &core->clock;
  links.local_dir = core->local_dir;
  links.show = [core](std::optional<std::string> version) {
    update_snapshot(*core, [&](Snapshot& s) { s.mise_a_jour = std::move(version); });
  };
  return links;
}

raccourcis::AppLinks app_links(const CoreRef& core, raccourcis::AppLinks links) {
  links.desktop = core->app_handle;
  links.data_dir = core->data_dir;
  links.local_dir = core->local_dir;
  links.http = core->http_client;
  links.executor = core->executor;
  links.blocking = core->blocking_executor;
  links.clock = &core->clock;
  links.settings = [core] { return core->current_settings.get(); };
  // Captures the events pointer rather than core. With no event sink, the icon change is dropped.
  links.icon_changed = [events = core->events](const std::string& url) {
    if (events) events->emit("icone-maj", OrderedJson(url));
  };
  return links;
}

}  // namespace velmora::app
