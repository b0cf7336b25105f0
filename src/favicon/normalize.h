// Site icon normalisation: any fetched icon (PNG, JPEG, GIF, WebP, BMP, ICO or
// SVG, recognised by its bytes) becomes one 128 x 128 RGBA PNG. Decoding is
// CPU-bound: call these on the blocking pool (normalize_icon_png_on does).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "favicon/rgba_image.h"
#include "util/async.h"

namespace velmora {

inline constexpr std::uint32_t icon_side = 128;
inline constexpr std::uint32_t smallest_icon_side = 8;

// The site icon made from one candidate's bytes; none when they are no
// supported image, a bitmap under 8 pixels on a side, or fail to encode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> normalize_icon_png(std::span<const std::uint8_t> bytes);

// A site icon's pixels; PNG only.
[[nodiscard]] std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes);

// normalize_icon_png on the blocking pool; the caller resumes on its own executor.
Task<std::optional<std::vector<std::uint8_t>>> normalize_icon_png_on(Executor blocking,
                                                                     std::vector<std::uint8_t> bytes);

}  // namespace velmora
