// Lanczos3 resampling of RGBA images (site icons and shortcut icons).
#pragma once

#include "favicon/rgba_image.h"

namespace velmora {

// Resamples `source` to exactly width x height (stretching when the aspect
// differs). Colours are weighted by alpha, so fully transparent pixels lend no
// colour and come out all zero. Deterministic for a given build.
[[nodiscard]] RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace velmora
