// PNG reading and deterministic writing (libpng), shared by the site icons
// and the shortcut icons.
#pragma once

#include "favicon/rgba_image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

// Any PNG as 8-bit RGBA; none when it does not decode or exceeds the decoding
// limit. Reading stops once the last row is in: compressed data beyond it is
// never inflated. `work`, when given, receives what the decoding read.
[[nodiscard]] std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, DecodeWork* work = nullptr);

// 8-bit RGBA PNG; the same pixels always give the same bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace velmora
