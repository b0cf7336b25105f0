// The image decoders behind normalize_icon_png, one per format, chosen by the
// bytes' signature. Each returns none on any failure and checks the decoding
// memory limit before allocating pixels.
#pragma once

#include "favicon/rgba_image.h"

#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

using ImageBytes = std::span<const std::uint8_t>;

// Turned as its EXIF orientation says. At most 100 scans, fewer for a large
// image (the scans times the pixels stay within 2^29), and none that
// contradicts the ones before; `work`, when given, receives the scans begun.
[[nodiscard]] std::optional<RgbaImage> decode_jpeg(ImageBytes bytes, DecodeWork* work = nullptr);
// The first frame on the logical screen, clipped to it: rows below it are
// never decoded, and an interlaced frame is refused when decoding all of it
// would pass the bitmap limit. `work`, when given, receives the bytes read.
[[nodiscard]] std::optional<RgbaImage> decode_gif(ImageBytes bytes, DecodeWork* work = nullptr);
[[nodiscard]] std::optional<RgbaImage> decode_webp(ImageBytes bytes);  // first frame of an animation
[[nodiscard]] std::optional<RgbaImage> decode_bmp(ImageBytes bytes);
// The largest image that decodes of the directory's ico_entries_tried largest.
inline constexpr std::size_t ico_entries_tried = 4;
[[nodiscard]] std::optional<RgbaImage> decode_ico(ImageBytes bytes);

// PNG, JPEG, GIF, WebP, BMP or ICO, recognised by signature only.
[[nodiscard]] std::optional<RgbaImage> decode_bitmap(ImageBytes bytes);

// "<svg" or "<?xml" within the first 512 bytes, ASCII case ignored.
[[nodiscard]] bool sniff_svg(ImageBytes bytes);

// The drawing scaled to fit a transparent `size` x `size` canvas (at most
// 4096), centred, straight alpha. No external resource is loaded; a drawing
// whose size is not a positive finite number is refused.
[[nodiscard]] std::optional<RgbaImage> render_svg(ImageBytes bytes, unsigned size);
// render_svg on the 128 x 128 canvas of site icons.
[[nodiscard]] std::optional<RgbaImage> render_svg_icon(ImageBytes bytes);

}  // namespace velmora
