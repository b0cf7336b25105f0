// A huge declared size is refused before any pixel buffer is allocated: this
// binary replaces operator new to record the largest single request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "favicon/decoders.h"
#include "favicon/normalize.h"
#include "image_fixtures.h"

namespace {
std::atomic<std::size_t> largest_request{0};
}

void* operator new(std::size_t size) {
  std::size_t seen = largest_request.load();
  while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {}
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora {
namespace {

using namespace fixtures;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(ByteVec& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x >> 24), v[at + 1] = std::uint8_t(x >> 16), v[at + 2] = std::uint8_t(x >> 8),
  v[at + 3] = std::uint8_t(x);
}
void put_le32(ByteVec& v, std::size_t at, std::uint32_t x) {
  v[at] = std::uint8_t(x), v[at + 1] = std::uint8_t(x >> 8), v[at + 2] = std::uint8_t(x >> 16),
  v[at + 3] = std::uint8_t(x >> 24);
}

// Small valid files whose headers are then rewritten to declare 20000 x 20000
// (1.6 GB of RGBA, over the 512 MiB limit).
ByteVec huge_png() {
  ByteVec v = png(solid(8, 8, Pixel{1, 2, 3, 255}));
  put_be32(v, 16, 20000);
  put_be32(v, 20, 20000);
  put_be32(v, 29, crc32(&v[12], 17));  // IHDR's CRC covers its type and data
  return v;
}

ByteVec huge_jpeg() {
  ByteVec v = jpeg(solid(8, 8, Pixel{1, 2, 3, 255}));
  for (std::size_t i = 2; i + 9 < v.size(); ++i) {
    if (v[i] == 0xFF && v[i + 1] == 0xC0) {
      v[i + 5] = 20000 >> 8, v[i + 6] = 20000 & 0xFF, v[i + 7] = 20000 >> 8, v[i + 8] = 20000 & 0xFF;
      break;
    }
  }
  return v;
}

ByteVec huge_gif() {
  ByteVec v = gif(solid(8, 8, Pixel{1, 2, 3, 255}));
  v[6] = 20000 & 0xFF, v[7] = 20000 >> 8, v[8] = 20000 & 0xFF, v[9] = 20000 >> 8;
  return v;
}

ByteVec huge_webp() {
  ByteVec v = webp_lossless(solid(8, 8, Pixel{1, 2, 3, 255}));
  // VP8L: after the 0x2f signature, 14 bits of width - 1 then 14 of height - 1.
  const std::uint32_t bits = (16383u) | (16383u << 14) | (std::uint32_t{v[21 + 3]} & 0xF0u) << 24;
  put_le32(v, 21, bits);
  return v;
}

ByteVec huge_bmp() {
  ByteVec v = bmp24(solid(8, 8, Pixel{1, 2, 3, 255}));
  put_le32(v, 18, 20000);
  put_le32(v, 22, 20000);
  return v;
}

ByteVec huge_ico() {
  ByteVec v = ico_dib32(solid(8, 8, Pixel{1, 2, 3, 255}));
  put_le32(v, 22 + 4, 20000);
  put_le32(v, 22 + 8, 40000);
  return v;
}

TEST(DecodeLimit, HugeDeclaredSizesAreRefusedWithoutAllocating) {
  const std::pair<const char*, ByteVec> cases[] = {
      {"png", huge_png()},   {"jpeg", huge_jpeg()}, {"gif", huge_gif()},
      {"webp", huge_webp()}, {"bmp", huge_bmp()},   {"ico", huge_ico()},
  };
  for (const auto& [name, bytes] : cases) {
    largest_request = 0;
    EXPECT_FALSE(decode_bitmap(bytes)) << name;
    EXPECT_FALSE(normalize_icon_png(bytes)) << name;
    EXPECT_LT(largest_request.load(), std::size_t{16} << 20) << name;
  }
}

TEST(DecodeLimit, TheLimitItself) {
  // 448 MiB of full-size buffers, the rest of the 512 MiB kept for working memory.
  EXPECT_TRUE(fits_decode_limit(10836, 10836));  // 117,418,896 px * 4
  EXPECT_FALSE(fits_decode_limit(10837, 10837));
  EXPECT_TRUE(fits_decode_limit(117'440'512, 1));
  EXPECT_FALSE(fits_decode_limit(117'440'513, 1));
  EXPECT_TRUE(fits_decode_limit(7662, 7662, 8));
  EXPECT_FALSE(fits_decode_limit(7663, 7663, 8));
  EXPECT_FALSE(fits_decode_limit(0, 10));
  EXPECT_FALSE(fits_decode_limit(std::uint64_t{1} << 63, std::uint64_t{1} << 63));
}

}  // namespace
}  // namespace velmora
