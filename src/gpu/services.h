// The controller's collaborators as the program has them: the local service
// processes, ComfyUI's node list, the installation tasks, the desktop probes.
// wiring adds what other subsystems provide (the tunnel, the model
// synchronisations).
#pragma once

#include "gpu/controller.h"
#include "gpu/runtime/process.h"
#include "gpu/shared.h"
#include "state/core.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora::gpu {

// GET /object_info of ComfyUI (60 s); its keys in ascending order. A non-empty
// list is written to "comfy_nodes.json" (a write error is ignored) and
// replaces comfy_nodes; an empty one changes nothing.
Task<std::vector<std::string>> fetch_comfy_nodes(std::shared_ptr<Core> core, std::shared_ptr<GpuShared> shared);

// The service processes of runtime::start_service as the controller uses them.
ServiceChild service_child(runtime::StartLinks links, std::shared_ptr<runtime::ServiceProcess> process);

runtime::StartLinks start_links(const Core& core, std::shared_ptr<runtime::ServiceRegistry> registry);

// Everything but abort_tunnel_requests and the model synchronisations.
ControllerLinks controller_links(const std::shared_ptr<Core>& core, std::shared_ptr<GpuShared> shared,
                                 std::shared_ptr<runtime::ServiceRegistry> registry);

}  // namespace velmora::gpu
