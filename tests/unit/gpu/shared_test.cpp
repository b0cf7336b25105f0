// Shared flags, wanted mode and the two fitting tests.
#include "gpu/shared.h"

#include "unit/gpu/units.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velmora;
using namespace velmora::gpu;

namespace {
// The top of the 64-bit range, used as a reserve or VRAM figure so that any sum with it would wrap
// if it were not guarded.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// With 8192 MiB of VRAM and a 1500 MiB reserve, an explicit minimum alone decides: 8192 fits, 8193
// does not, and 4000 wins over a 50000 MiB file. Without a minimum the size counts in whole MiB,
// so 6692 MiB plus 1 MiB less a byte gives 6692 + 1500 = 8192 and fits, while 6693 + 1500 = 8193
// does not. A zero-size image model needs only the reserve and fits.
TEST(FittingImageModels, NeedIsTheMinimumElseSizePlusReserve) {
  const std::vector<ImageModel> models = {
      {"checkpoints/exact.safetensors", 1, 8192, false},
      {"checkpoints/over.safetensors", 1, 8193, false},
      {"checkpoints/min-wins.safetensors", 50'000 * mib, 4000, false},
      {"checkpoints/sized.safetensors", 6692 * mib + (mib - 1), std::nullopt, false},
      {"checkpoints/sized-over.safetensors", 6693 * mib, std::nullopt, true},
      {"checkpoints/empty.safetensors", 0, std::nullopt, false},
  };
  std::vector<std::string> fitting;
  for (const auto& m : fitting_image_models(models, 8192, 1500)) fitting.push_back(m.chemin);
  EXPECT_EQ(fitting, (std::vector<std::string>{"checkpoints/exact.safetensors", "checkpoints/min-wins.safetensors",
                                               "checkpoints/sized.safetensors", "checkpoints/empty.safetensors"}));
  // A reserve near the top must not wrap into a small need.
  EXPECT_TRUE(fitting_image_models({{"a", 10 * mib, std::nullopt, false}}, 8192, u64_max).empty());
  // With the VRAM also at the maximum the model fits, so the guarded need never goes past the top.
  EXPECT_EQ(fitting_image_models({{"a", 10 * mib, std::nullopt, false}}, u64_max, u64_max).size(), 1u);
}

// Same 8192 MiB and 1500 MiB: the byte short of a MiB is dropped, so 6692 + 1500 fits and 6693 +
// 1500 does not; one byte counts as 0 MiB and fits.
TEST(FittingLlmModels, SizedModelsThatFitWithTheReserve) {
  const std::vector<LlmModel> models = {
      {"unknown-size", 0},
      {"fits", 6692 * mib + (mib - 1)},
      {"too-big", 6693 * mib},
      {"small", 1},
  };
  std::vector<std::string> fitting;
  for (const LlmModel* m : fitting_llm_models(models, 8192, 1500)) fitting.push_back(m->nom);
  EXPECT_EQ(fitting, (std::vector<std::string>{"fits", "small"}));
  EXPECT_EQ(fitting_llm_models(models, 8192, 1500).front(), &models[1]);  // references, not copies
  EXPECT_TRUE(fitting_llm_models(models, u64_max, 0).size() == 3);        // size 0 never fits
  // 5 MiB plus a reserve two below the top would wrap to 2 and fit; the empty result shows the sum
  // is guarded.
  EXPECT_TRUE(fitting_llm_models({{"a", 5 * mib}}, 8192, u64_max - 2).empty());
}

// The ready flag that matches the running mode is set and the other cleared; no mode clears both.
TEST(GpuShared, ReadyFlagsFollowTheRunningMode) {
  GpuShared shared;
  set_ready_flags(shared, GpuMode::llm);
  EXPECT_TRUE(shared.llm_ready);
  EXPECT_FALSE(shared.image_ready);
  set_ready_flags(shared, GpuMode::image);
  EXPECT_FALSE(shared.llm_ready);
  EXPECT_TRUE(shared.image_ready);
  set_ready_flags(shared, std::nullopt);
  EXPECT_FALSE(shared.llm_ready);
  EXPECT_FALSE(shared.image_ready);
}

// A clone is independent, so clearing the shared models afterward leaves it whole; parse_mode is
// case-sensitive.
TEST(GpuShared, WantedModeAndListsStartEmptyAndAreCopiedWhole) {
  GpuShared shared;
  EXPECT_EQ(shared.read_wanted_mode(), std::nullopt);
  shared.set_wanted_mode(GpuMode::image);
  EXPECT_EQ(shared.read_wanted_mode(), GpuMode::image);
  shared.clear_wanted_mode();
  EXPECT_EQ(shared.read_wanted_mode(), std::nullopt);

  EXPECT_EQ(clone_shared_model_lists(shared), SharedModelLists{});
  shared.lists.write([](SharedModelLists& l) {
    l.models = {"qwen3:8b"};
    l.comfy_nodes = {"KSampler"};
  });
  auto copy = clone_shared_model_lists(shared);
  shared.lists.write([](SharedModelLists& l) { l.models.clear(); });
  EXPECT_EQ(copy.models, std::vector<std::string>{"qwen3:8b"});
  EXPECT_EQ(copy.comfy_nodes, std::vector<std::string>{"KSampler"});
  EXPECT_EQ(parse_mode("image"), GpuMode::image);
  EXPECT_EQ(parse_mode("llm"), GpuMode::llm);
  EXPECT_EQ(parse_mode("Image"), std::nullopt);
  EXPECT_EQ(mode_word(GpuMode::image), "image");
}
