/*
 * Builds the controller's collaborators from the runtime's start links. Each ControllerLinks entry
 * is a lambda that captures by value what it needs (directory, layout, HTTP client, probe, pool)
 * and starts a coroutine or a query only when it is called. fetch_comfy_nodes asks ComfyUI's
 * object_info for its node classes, then keeps the sorted names both in a file and in the shared
 * lists. service_child wraps a started process into a ServiceChild, whose exit poll also
 * unregisters the process and removes the pid file.
 */
#include "gpu/services.h"

#include "gpu/runtime/runtime.h"
#include "gpu/system_probe.h"
#include "net/http_client.h"
#include "util/log.h"

#include <fstream>

namespace velmora::gpu {

namespace fs = std::filesystem;

Task<std::vector<std::string>> fetch_comfy_nodes(std::shared_ptr<net::HttpClient> http, fs::path local_dir,
                                                 std::shared_ptr<GpuShared> shared) {
  net::Request request("GET", runtime::service_base_url("image") + "/object_info");
  request.timeout = std::chrono::seconds(60);
  // 256u << 20 is 268435456 bytes, a 256 MiB cap on the object_info body.
  request.max_body = 256u << 20;
  auto answer = co_await http->fetch(std::move(request));
  std::vector<std::string> nodes;
  // A failed request, a body that is not JSON, or JSON that is not an object each leaves nodes
  // empty.
  if (answer) {
    if (auto body = parse_json(answer->body); body && body->is_object()) {
      for (const auto& item : body->items()) nodes.push_back(item.key());
      std::sort(nodes.begin(), nodes.end());
    }
  }
  // Returning early on an empty list means neither the file nor the shared lists are touched, so
  // an unreachable ComfyUI leaves the last stored list in place.
  if (nodes.empty()) co_return nodes;
  {
    std::ofstream out(local_dir / runtime::comfy_nodes_file, std::ios::binary | std::ios::trunc);
    out << dump_compact(Json(nodes));
  }
  // The lock is held only to copy the vector in, as the rule on lists requires.
  shared->lists.write([&](SharedModelLists& lists) { lists.comfy_nodes = nodes; });
  co_return nodes;
}

namespace {

// Coroutine bodies take their arguments by value: the callables that start
// them may be gone before they end.
Task<Result<ServiceChild>> start_child(runtime::StartLinks links, GpuMode mode) {
  auto started = co_await runtime::start_service(links, std::string(mode_word(mode)));
  if (!started) co_return fail(started.error());
  co_return service_child(links, *started);
}

// On the blocking pool: the probe may wait for the session bus.
Task<SystemState> read_system_on(Executor pool, std::shared_ptr<SystemProbe> probe, GpuSettings settings) {
  auto read = [probe = std::move(probe), settings = std::move(settings)] { return probe->read(settings); };
  co_return co_await run_blocking(pool, std::move(read));
}

}  // namespace

ServiceChild service_child(runtime::StartLinks links, std::shared_ptr<runtime::ServiceProcess> process) {
  ServiceChild child;
  child.pid = process->pid();
  // When try_wait reports an exit, the process is forgotten by the registry (if one is linked) and
  // its pid file is removed; with the error_code overload, a file that is already gone does not
  // throw.
  child.poll_exit = [links, process]() -> std::optional<std::string> {
    auto exited = process->try_wait();
    if (exited) {
      if (links.registry) links.registry->forget(process);
      std::error_code ec;
      fs::remove(links.local_dir / runtime::service_pid_file, ec);
    }
    return exited;
  };
  child.reaped = [process] { return process->reaped(); };
  child.kill_tree = [links, process] { return runtime::kill_process_tree(links, process); };
  return child;
}

ControllerLinks controller_links(runtime::StartLinks starting, std::shared_ptr<GpuShared> shared) {
  ControllerLinks links;
  links.shared = shared;
  links.detect = [] { return detect_gpu(); };
  // One probe serves every read_system call, so its warned flags and its last answering idle
  // source carry over between readings.
  auto probe = std::make_shared<SystemProbe>(SystemProbeOptions::from_environment());
  links.read_system = [probe, pool = starting.blocking](const GpuSettings& settings) {
    return read_system_on(pool, probe, settings);
  };
  const fs::path local_dir = starting.local_dir;
  const runtime::PlatformLayout layout = starting.layout;
  links.runtime_installed = [local_dir, layout](std::string_view kind) {
    return runtime::runtime_installed(local_dir, layout, kind);
  };
  links.image_unavailable = layout.image.unavailable;
  links.fetch_comfy_nodes = [http = starting.http, local_dir, shared] {
    return fetch_comfy_nodes(http, local_dir, shared);
  };
  // starting is moved into this last lambda, which is why the lambdas above copy its fields out
  // first.
  links.start_service = [starting = std::move(starting)](GpuMode mode) { return start_child(starting, mode); };
  links.read_comfy_nodes = [local_dir] { return read_comfy_nodes_file(local_dir); };
  return links;
}

}  // namespace velmora::gpu
