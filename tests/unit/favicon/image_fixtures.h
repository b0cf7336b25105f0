// Test images and their encodings, made at test time with each format's own
// encoder (libpng, libjpeg, giflib, libwebp) or written byte by byte (BMP, ICO).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "favicon/rgba_image.h"

namespace velmora::fixtures {

using ByteVec = std::vector<std::uint8_t>;

struct Pixel {
  std::uint8_t r, g, b, a;
};

RgbaImage make_image(std::uint32_t width, std::uint32_t height,
                     const std::function<Pixel(std::uint32_t, std::uint32_t)>& at);
RgbaImage solid(std::uint32_t width, std::uint32_t height, Pixel colour);
Pixel pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

ByteVec png(const RgbaImage& image);
ByteVec jpeg(const RgbaImage& image);  // alpha dropped
// Pixels with alpha 0 become the transparent index; the second frame, when
// given, must never be what a decoder returns.
ByteVec gif(const RgbaImage& image, const RgbaImage* second_frame = nullptr);
// One opaque frame of `frame` placed at (left, top) on a larger logical screen.
ByteVec gif_placed(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t left, std::uint32_t top,
                   const RgbaImage& frame, bool interlaced);
// CMYK with an Adobe marker (inverted values, as Adobe writes them).
ByteVec jpeg_cmyk(const RgbaImage& image);
ByteVec webp_lossless(const RgbaImage& image);
ByteVec webp_animated(const RgbaImage& first, const RgbaImage& second);

// BMP with a 40-byte header, 24 bits bottom-up (alpha dropped) or 32 bits with
// BI_BITFIELDS masks (alpha kept), or 8 bits with a palette.
ByteVec bmp24(const RgbaImage& image);
ByteVec bmp32_bitfields(const RgbaImage& image);
// ICO whose single image is a 32-bit DIB with alpha, or a PNG.
ByteVec ico_dib32(const RgbaImage& image);
ByteVec ico_png(const RgbaImage& image);

ByteVec bytes_of(const std::string& text);

// The smallest rectangle holding every pixel whose alpha is not 0.
struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
Rect opaque_bounds(const RgbaImage& image);

}  // namespace velmora::fixtures
