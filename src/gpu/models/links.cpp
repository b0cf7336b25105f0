/*
 * Builds the ModelLinks that the model synchronisations use out of the program's Core, its hub
 * settings, ComfyUI's folder and the local Ollama port.
 */
#include "gpu/models/models.h"

#include "gpu/runtime/runtime.h"
#include "state/core.h"

#include <fmt/format.h>

namespace velmora::gpu::models {

namespace {

constexpr unsigned ollama_port = 11435;

}  // namespace

ModelLinks model_links(Core& core, std::shared_ptr<GpuShared> shared) {
  ModelLinks links;
  links.download = download::download_links(core);
  links.shared = std::move(shared);
  // Captures core by reference, so core must outlive these links; each call reads the hub address
  // current at that moment.
  links.hub_url = [&core] { return current_hub_url(core); };
  links.authorization = [&core](std::string_view hub_url) { return bearer_header(core, hub_url); };
  links.models_dir = runtime::comfy_dir(core) / "ComfyUI" / "models";
  links.room_dir = core.local_dir;
  links.free_space = volume_free_bytes;
  links.ollama_url = fmt::format("http://127.0.0.1:{}", ollama_port);
  return links;
}

}  // namespace velmora::gpu::models
