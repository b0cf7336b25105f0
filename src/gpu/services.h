// The controller's collaborators as the program has them: the local service
// processes, ComfyUI's node list, the desktop probes. app adds what comes from
// the program's state and other subsystems (the state links, the installation
// tasks, the tunnel, the model synchronisations).
#pragma once

#include "gpu/controller.h"
#include "gpu/runtime/process.h"
#include "gpu/shared.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::net {
class HttpClient;
}

namespace velmora::gpu {

// GET /object_info of ComfyUI (60 s); its keys in ascending order. A non-empty
// list is written to "comfy_nodes.json" in `local_dir` (a write error is
// ignored) and replaces comfy_nodes; an empty one changes nothing.
Task<std::vector<std::string>> fetch_comfy_nodes(std::shared_ptr<net::HttpClient> http,
                                                 std::filesystem::path local_dir, std::shared_ptr<GpuShared> shared);

// The service processes of runtime::start_service as the controller uses them.
ServiceChild service_child(runtime::StartLinks links, std::shared_ptr<runtime::ServiceProcess> process);

// The service starts (`starting`), the desktop probes (on starting.blocking),
// the installed tests and the node list: everything but `state`, `install`,
// abort_tunnel_requests and the model synchronisations.
ControllerLinks controller_links(runtime::StartLinks starting, std::shared_ptr<GpuShared> shared);

}  // namespace velmora::gpu
