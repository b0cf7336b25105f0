// The links of the subsystems that come from Core, filled in one place for the
// program's wiring and for the tests and benchmarks that build a subsystem on
// a Core the way the program does. GTK-free.
#pragma once

#include "download/download.h"
#include "gpu/controller.h"
#include "gpu/models/models.h"
#include "gpu/runtime/process.h"
#include "gpu/runtime/runtime.h"
#include "gpu/shared.h"
#include "gpu/status.h"
#include "raccourcis/app_windows.h"
#include "state/core.h"
#include "storage/storage.h"
#include "tunnel/tunnel.h"
#include "update/update.h"

#include <memory>

namespace velmora::app {

using CoreRef = std::shared_ptr<Core>;

// Core's client, blocking pool and clock; the progress goes to GpuStatus.progression.
// Borrows `core`: the links must not outlive it.
download::DownloadLinks download_links(Core& core);
// The local folder, the host's layout and download_links. Borrows `core`.
gpu::runtime::InstallLinks install_links(Core& core);
// The local folder, the host's layout, Core's client, blocking pool and clock.
gpu::runtime::StartLinks start_links(const Core& core, std::shared_ptr<gpu::runtime::ServiceRegistry> registry);
// download_links, the hub address and token, ComfyUI's models folder, the
// local folder's volume and Ollama's address. Borrows `core`.
gpu::models::ModelLinks model_links(Core& core, std::shared_ptr<gpu::GpuShared> shared);

// The settings, session, offer, status and wake of the GPU controller. The
// first holds `core`; the second borrows it, for calls that end before it.
gpu::StateLinks gpu_state_links(CoreRef core);
gpu::StateLinks gpu_state_links(Core& core);
// gpu::controller_links with the state links and the installation tasks
// (none once Core is gone); the tunnel and the model synchronisations are
// the wiring's.
gpu::ControllerLinks controller_links(const CoreRef& core, std::shared_ptr<gpu::GpuShared> shared,
                                      std::shared_ptr<gpu::runtime::ServiceRegistry> registry);

// The backup store's executors, clock, wake, settings, hub session and page status.
storage::StorageLinks storage_links(const CoreRef& core);

// `links` with what comes from Core: the runtime, the clock, the HTTP client
// and the current hub session.
tunnel::TunnelLinks tunnel_links(const CoreRef& core, tunnel::TunnelLinks links);

// `links` with what comes from Core: the HTTP client, the blocking pool, the
// clock, the local folder and the banner (Snapshot.mise_a_jour).
update::UpdateLinks update_links(const CoreRef& core, update::UpdateLinks links);

// `links` with what comes from Core: the desktop, the folders, the HTTP
// client, the executors, the clock, the settings and the page's events.
raccourcis::AppLinks app_links(const CoreRef& core, raccourcis::AppLinks links);

}  // namespace velmora::app
