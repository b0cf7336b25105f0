/*
 * Linux's table, with Ollama's configured digest pinned.
 */
#include "gpu/runtime/layout.h"

namespace velmora::gpu::runtime {

PlatformLayout host_layout() {
  const auto releases = configured_releases();
  auto layout = linux_layout(releases);
  // linux_layout leaves this digest empty, and ollama_sha256 belongs to this build's platform.
  layout.llm.sha256 = releases.ollama_sha256;
  return layout;
}

}  // namespace velmora::gpu::runtime
