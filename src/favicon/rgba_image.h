// A decoded image: 8-bit RGBA with straight alpha, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// What one decoding took in, for tests that bound a decoder's work without a
// clock.
struct DecodeWork {
  std::uint64_t bytes_read = 0;  // of the input, as the decoder asked for them
  std::uint32_t scans = 0;       // JPEG scans begun
};

// What one normalisation may hold at once, whatever its input: the decoded
// bitmap, any full-size buffer a decoder keeps beside it, and the working
// memory of the decoders, the resampler and the encoder.
inline constexpr std::uint64_t decode_memory_limit = 536'870'912;
// The part of the limit kept for that working memory (decoder rows and
// tables, the resampler's rows and sums, the canvas, the encoder).
inline constexpr std::uint64_t decode_working_reserve = 64ull << 20;
// What is left for full-size buffers.
inline constexpr std::uint64_t decode_bitmap_budget = decode_memory_limit - decode_working_reserve;

// Checked before any pixel buffer is allocated: `bytes_per_pixel` counts the
// RGBA bitmap (4) and every other full-size buffer the decoding needs.
[[nodiscard]] inline bool fits_decode_limit(std::uint64_t width, std::uint64_t height,
                                            std::uint64_t bytes_per_pixel = 4) {
  return width > 0 && height > 0 && width <= decode_bitmap_budget && height <= decode_bitmap_budget &&
         width * height <= decode_bitmap_budget / bytes_per_pixel;
}

}  // namespace velmora
