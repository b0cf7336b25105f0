// What the parts of GPU sharing share: the model lists that the model
// synchronisations fill and the status publishes, and the flags through which
// the controller, the status publisher and the tunnel meet. The program owns
// one GpuShared; any thread may use it.
#pragma once

#include "state/guarded.h"
#include "state/hub_config.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::gpu {

// The two services: Ollama for text ("llm"), ComfyUI for images ("image").
enum class GpuMode { llm, image };
std::string_view mode_word(GpuMode mode);
std::optional<GpuMode> parse_mode(std::string_view word);

struct SharedModelLists {
  std::vector<std::string> models;              // Ollama's names of the hub's text models present
  std::vector<std::string> comfy_models;        // fitting image model files present in ComfyUI
  std::vector<std::string> comfy_video_models;  // those of comfy_models that are video models
  std::vector<std::string> comfy_nodes;         // node class names that ComfyUI declares
  bool operator==(const SharedModelLists&) const = default;
};

class GpuShared {
 public:
  GpuShared() = default;
  GpuShared(const GpuShared&) = delete;
  GpuShared& operator=(const GpuShared&) = delete;

  // Held only to copy, replace or empty lists, never across a wait.
  Guarded<SharedModelLists> lists;

  std::atomic<bool> llm_ready{false};
  std::atomic<bool> image_ready{false};
  std::atomic<bool> sharing_active{false};
  std::atomic<bool> text_offered{false};
  std::atomic<bool> image_offered{false};
  std::atomic<std::uint32_t> in_flight{0};  // tunnel requests being served
  // The hub may hold another status than the last one sent (an off report
  // that nothing followed): the next publication sends its message whatever
  // its change key, and clears this.
  std::atomic<bool> resend_status{false};

  // The mode a waiting tunnel request asks for.
  [[nodiscard]] std::optional<GpuMode> read_wanted_mode() const;
  void set_wanted_mode(GpuMode mode);
  void clear_wanted_mode();

 private:
  Guarded<std::optional<GpuMode>> wanted_mode_;
};

SharedModelLists clone_shared_model_lists(const GpuShared& shared);

// LLM_READY = (mode is llm), IMAGE_READY = (mode is image); none clears both.
void set_ready_flags(GpuShared& shared, std::optional<GpuMode> mode);

// The image models whose need (vram_min_mo, else size in MiB plus the reserve)
// is at most the total, in their order. Sums saturate instead of wrapping.
std::vector<ImageModel> fitting_image_models(const std::vector<ImageModel>& models, std::uint64_t total_mb,
                                             std::uint64_t reserve_mb);

// The text models of known size whose size in MiB plus the reserve is at most
// the total, in their order; pointers into `models`.
std::vector<const LlmModel*> fitting_llm_models(const std::vector<LlmModel>& models, std::uint64_t total_mb,
                                                std::uint64_t reserve_mb);

}  // namespace velmora::gpu
