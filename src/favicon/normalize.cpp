/*
 * Turns a fetched icon's bytes into a 128 x 128 RGBA canvas. A bitmap decoder is tried first, and
 * SVG rendering only when that fails. The image is then scaled with Lanczos-3 so its longer side
 * fills the canvas, and centred there. The public entry points turn allocation failure into no
 * result, and the PNG one then encodes the canvas.
 */
#include "favicon/normalize.h"

#include <algorithm>
#include <cmath>

#include "favicon/decoders.h"
#include "favicon/lanczos.h"
#include "favicon/png_codec.h"

namespace velmora {

namespace {

// Rounds, but never below one pixel: 300 x 100 at f = 128 / 300 gives 128 x 43.
std::uint32_t fitted(std::uint32_t side, double f) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * f)));
}

std::optional<RgbaImage> normalize(std::span<const std::uint8_t> bytes) {
  std::optional<RgbaImage> image = decode_bitmap(bytes);
  if (image) {
    // The size floor applies to decoded bitmaps only; rendered SVGs skip it.
    if (image->width < smallest_icon_side || image->height < smallest_icon_side) return std::nullopt;
  } else {
    if (!sniff_svg(bytes)) return std::nullopt;
    image = render_svg_icon(bytes);
    if (!image) return std::nullopt;
  }

  if (image->width != icon_side || image->height != icon_side) {
    const double f =
        std::min(static_cast<double>(icon_side) / image->width, static_cast<double>(icon_side) / image->height);
    image = resize_lanczos3(*image, fitted(image->width, f), fitted(image->height, f));
  }

  // Source-over onto a transparent canvas leaves the image's pixels, with
  // every fully transparent one all zero.
  RgbaImage canvas{icon_side, icon_side, std::vector<std::uint8_t>(icon_side * icon_side * 4)};
  // Centred with the remainder rounding down: a height of 43 gives top = 85 / 2 = 42.
  const std::uint32_t left = (icon_side - image->width) / 2, top = (icon_side - image->height) / 2;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint8_t* src = &image->pixels[(std::size_t{y} * image->width + x) * 4];
      if (src[3] == 0) continue;
      std::copy(src, src + 4, &canvas.pixels[(std::size_t{top + y} * icon_side + left + x) * 4]);
    }
  }
  return canvas;
}

}  // namespace

std::optional<RgbaImage> normalize_icon_rgba(std::span<const std::uint8_t> bytes) {
  // Only bad_alloc is caught; any other exception propagates to the caller.
  try {
    return normalize(bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> normalize_icon_png(std::span<const std::uint8_t> bytes) {
  auto canvas = normalize_icon_rgba(bytes);
  if (!canvas) return std::nullopt;
  return encode_png(*canvas);
}

std::optional<RgbaImage> decode_rgba(std::span<const std::uint8_t> bytes) {
  try {
    return decode_png(bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace velmora
