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

// What a hostile or broken image may make a decoder allocate.
inline constexpr std::uint64_t decode_memory_limit = 536'870'912;

// Checked before any pixel buffer is allocated.
[[nodiscard]] inline bool fits_decode_limit(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= decode_memory_limit && height <= decode_memory_limit &&
         width * height <= decode_memory_limit / 4;
}

}  // namespace velmora
