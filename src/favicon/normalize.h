// Site icon normalisation: any fetched icon (PNG, JPEG, GIF, WebP, BMP, ICO or
// SVG, recognised by its bytes) becomes one 128 x 128 RGBA PNG. Decoding is
// CPU-bound and its input untrusted: the program itself runs it in a child
// process (icon_process.h); these are that process's work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "favicon/rgba_image.h"

namespace velmora {

inline constexpr std::uint32_t icon_side = 128;
inline constexpr std::uint32_t smallest_icon_side = 8;

// The site icon made from one candidate's bytes; none when they are no
// supported image, a bitmap under 8 pixels on a side, or fail to encode.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> normalize_icon_png(std::span<const std::uint8_t> bytes);

// The 128 x 128 canvas that normalize_icon_png encodes.
[[nodiscard]] std::optional<RgbaImage> normalize_icon_rgba(std::span<const std::uint8_t> bytes);

// A site icon's pixels; PNG only.
[[nodiscard]] std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes);

}  // namespace velmora
