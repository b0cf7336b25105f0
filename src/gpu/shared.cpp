/*
 * Holds the mode words, the guarded wanted-mode accessors, and the filters that compare each
 * model's VRAM need in MiB with the card's total.
 */
#include "gpu/shared.h"

#include <limits>

namespace velmora::gpu {

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // If a + b would pass the maximum (a > max - b), the result is clamped to max. For example, a =
  // max - 1 and b = 5 gives max, which no total reaches.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Any mode other than image maps to "llm".
std::string_view mode_word(GpuMode mode) { return mode == GpuMode::image ? "image" : "llm"; }

std::optional<GpuMode> parse_mode(std::string_view word) {
  if (word == "llm") return GpuMode::llm;
  if (word == "image") return GpuMode::image;
  return std::nullopt;
}

std::optional<GpuMode> GpuShared::read_wanted_mode() const { return wanted_mode_.get(); }
void GpuShared::set_wanted_mode(GpuMode mode) { wanted_mode_.set(mode); }
void GpuShared::clear_wanted_mode() { wanted_mode_.set(std::nullopt); }

SharedModelLists clone_shared_model_lists(const GpuShared& shared) { return shared.lists.get(); }

void set_ready_flags(GpuShared& shared, std::optional<GpuMode> mode) {
  shared.llm_ready.exchange(mode == GpuMode::llm);
  shared.image_ready.exchange(mode == GpuMode::image);
}

std::vector<ImageModel> fitting_image_models(const std::vector<ImageModel>& models, std::uint64_t total_mb,
                                             std::uint64_t reserve_mb) {
  std::vector<ImageModel> out;
  for (const auto& m : models) {
    // An explicit vram_min_mo is the whole need, with no reserve added. Otherwise the bytes are
    // truncated to MiB and the reserve is added: 5 MiB plus 1000 bytes with a reserve of 1024
    // needs 1029 and fits a total of 2048.
    std::uint64_t need = m.vram_min_mo ? *m.vram_min_mo : saturating_add(m.taille / mib, reserve_mb);
    if (need <= total_mb) out.push_back(m);
  }
  return out;
}

std::vector<const LlmModel*> fitting_llm_models(const std::vector<LlmModel>& models, std::uint64_t total_mb,
                                                std::uint64_t reserve_mb) {
  std::vector<const LlmModel*> out;
  for (const auto& m : models) {
    // A taille of 0, which is the parse default when the hub gives none, always leaves a text
    // model out.
    if (m.taille > 0 && saturating_add(m.taille / mib, reserve_mb) <= total_mb) out.push_back(&m);
  }
  return out;
}

}  // namespace velmora::gpu
