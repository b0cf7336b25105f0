// How samples become 8-bit sRGB RGBA: PNG bit depths, colour types, gamma
// tags and interlacing; a JPEG's EXIF orientation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "crafted_images.h"
#include "favicon/decoders.h"
#include "favicon/png_codec.h"
#include "image_fixtures.h"

namespace velmora {
namespace {

using namespace fixtures;
using crafted::PngLayout;

std::vector<int> rgba(Pixel p) { return {p.r, p.g, p.b, p.a}; }

struct PngCase {
  const char* name;
  PngLayout layout;
  std::vector<std::uint8_t> row;  // one row of a 8 x 8 image, repeated
  std::vector<int> expected;      // every pixel
};

TEST(PngReader, SamplesBecomeEightBitSrgb) {
  const PngCase cases[] = {
      // Untagged 16-bit samples are sRGB: 0x4040 is 64, not linear light brightened to 136.
      {"16-bit RGB, untagged",
       {.bit_depth = 16, .colour_type = PNG_COLOR_TYPE_RGB},
       {0x40, 0x40, 0x80, 0x80, 0xC0, 0xC0},
       {64, 128, 192, 255}},
      {"16-bit RGBA, untagged",
       {.bit_depth = 16, .colour_type = PNG_COLOR_TYPE_RGB_ALPHA},
       {0x40, 0x40, 0x80, 0x80, 0xC0, 0xC0, 0x80, 0x80},
       {64, 128, 192, 128}},
      {"16-bit grey, untagged", {.bit_depth = 16, .colour_type = PNG_COLOR_TYPE_GRAY}, {0x40, 0x40}, {64, 64, 64, 255}},
      {"16-bit grey and alpha, untagged",
       {.bit_depth = 16, .colour_type = PNG_COLOR_TYPE_GRAY_ALPHA},
       {0x40, 0x40, 0x20, 0x20},
       {64, 64, 64, 32}},
      {"8-bit RGB, untagged", {.colour_type = PNG_COLOR_TYPE_RGB}, {64, 128, 192}, {64, 128, 192, 255}},
      // A gAMA tag is honoured: linear light 0.25 is 136 on a 2.2 power law.
      {"16-bit grey, linear gAMA",
       {.bit_depth = 16, .colour_type = PNG_COLOR_TYPE_GRAY, .gamma = 1.0},
       {0x40, 0x00},
       {136, 136, 136, 255}},
      {"8-bit RGB, sRGB-like gAMA",
       {.colour_type = PNG_COLOR_TYPE_RGB, .gamma = 1 / 2.2},
       {64, 128, 192},
       {64, 128, 192, 255}},
      {"palette with transparency",
       {.colour_type = PNG_COLOR_TYPE_PALETTE, .palette = {{10, 20, 30}, {200, 100, 50}}, .opacities = {255, 77}},
       {1},
       {200, 100, 50, 77}},
      {"4-bit grey", {.bit_depth = 4, .colour_type = PNG_COLOR_TYPE_GRAY}, {0x55}, {85, 85, 85, 255}},
  };
  for (const auto& c : cases) {
    // Sub-byte depths hold one grey sample: 8 of them fill `bit_depth` bytes.
    const std::size_t row_bytes = c.layout.bit_depth < 8 ? std::size_t(c.layout.bit_depth) : c.row.size() * 8;
    auto bytes = crafted::png_with(
        8, 8, c.layout,
        [&](std::uint32_t, png_bytep row) {
          for (std::size_t i = 0; i < row_bytes; ++i) row[i] = c.row[i % c.row.size()];
        },
        row_bytes);
    ASSERT_FALSE(bytes.empty()) << c.name;
    auto image = decode_png(bytes);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(rgba(pixel_at(*image, 0, 0)), c.expected) << c.name;
    EXPECT_EQ(rgba(pixel_at(*image, 7, 7)), c.expected) << c.name;
  }
}

TEST(PngReader, InterlacedGivesTheSamePixels) {
  auto colour = [](std::uint32_t x, std::uint32_t y, int c) { return static_cast<png_byte>(x * 13 + y * 7 + c * 50); };
  for (int depth : {8, 16}) {
    // At 16 bits each sample is the 8-bit one times 257, which scales back exactly.
    const std::size_t bytes = depth / 8;
    auto rows = [&](std::uint32_t y, png_bytep row) {
      for (std::uint32_t x = 0; x < 37; ++x) {
        for (int c = 0; c < 4; ++c) {
          for (std::size_t b = 0; b < bytes; ++b) row[(x * 4 + c) * bytes + b] = colour(x, y, c);
        }
      }
    };
    auto plain = decode_png(crafted::png_with(37, 21, PngLayout{.bit_depth = depth}, rows, 37 * 4 * bytes));
    auto interlaced =
        decode_png(crafted::png_with(37, 21, PngLayout{.bit_depth = depth, .interlaced = true}, rows, 37 * 4 * bytes));
    ASSERT_TRUE(plain) << depth;
    ASSERT_TRUE(interlaced) << depth;
    EXPECT_EQ(plain->pixels, interlaced->pixels) << depth;
    EXPECT_EQ(rgba(pixel_at(*interlaced, 36, 20)),
              std::vector<int>({colour(36, 20, 0), colour(36, 20, 1), colour(36, 20, 2), colour(36, 20, 3)}))
        << depth;
  }
}

TEST(PngReader, ChunkClaimingMoreThanTheFileHoldsIsRefused) {
  auto bytes = png(solid(8, 8, Pixel{1, 2, 3, 255}));
  ASSERT_TRUE(decode_png(bytes));
  // The IDAT chunk's length grown by one.
  const std::string text(bytes.begin(), bytes.end());
  const std::size_t idat = text.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  bytes[idat - 1] += 1;
  EXPECT_FALSE(decode_png(bytes));
  EXPECT_FALSE(decode_png(crafted::png_text_claiming(100)));
}

// A JPEG with an APP1 "Exif" segment whose first IFD holds one orientation
// entry; `keep` cuts the TIFF data short.
ByteVec with_orientation(ByteVec jpeg_bytes, int orientation, bool big_endian, std::size_t keep = 26) {
  ByteVec tiff = big_endian ? ByteVec{'M', 'M'} : ByteVec{'I', 'I'};
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) tiff.push_back(std::uint8_t(value >> (8 * (big_endian ? size - 1 - i : i))));
  };
  put(42, 2), put(8, 4);                                                                // header, IFD at 8
  put(1, 2);                                                                            // one entry:
  put(0x0112, 2), put(3, 2), put(1, 4), put(std::uint32_t(orientation), 2), put(0, 2);  // orientation, SHORT
  put(0, 4);                                                                            // no next IFD
  tiff.resize(std::min(keep, tiff.size()));
  const std::size_t length = 2 + 6 + tiff.size();
  ByteVec app1{0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  jpeg_bytes.insert(jpeg_bytes.begin() + 2, app1.begin(), app1.end());
  return jpeg_bytes;
}

TEST(JpegReader, ExifOrientationIsApplied) {
  // Stored 32 x 16: red | green over blue | white.
  const Pixel red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  auto stored = jpeg(make_image(32, 16, [&](std::uint32_t x, std::uint32_t y) {
    return y < 8 ? (x < 16 ? red : green) : (x < 16 ? blue : white);
  }));
  struct Case {
    int orientation;
    std::uint32_t width, height;
    Pixel top_left, top_right, bottom_left, bottom_right;
  };
  const Case cases[] = {
      {1, 32, 16, red, green, blue, white}, {2, 32, 16, green, red, white, blue}, {3, 32, 16, white, blue, green, red},
      {4, 32, 16, blue, white, red, green}, {5, 16, 32, red, blue, green, white}, {6, 16, 32, blue, red, white, green},
      {7, 16, 32, white, green, blue, red}, {8, 16, 32, green, white, red, blue}, {0, 32, 16, red, green, blue, white},
      {9, 32, 16, red, green, blue, white},  // out of range: as stored
  };
  auto near = [](Pixel p, Pixel q) {
    return std::abs(p.r - q.r) < 24 && std::abs(p.g - q.g) < 24 && std::abs(p.b - q.b) < 24 && p.a == q.a;
  };
  for (bool big_endian : {false, true}) {
    for (const auto& c : cases) {
      auto image = decode_jpeg(with_orientation(stored, c.orientation, big_endian));
      ASSERT_TRUE(image) << c.orientation;
      ASSERT_EQ(image->width, c.width) << c.orientation;
      ASSERT_EQ(image->height, c.height) << c.orientation;
      const std::uint32_t right = c.width - 4, bottom = c.height - 4;
      EXPECT_TRUE(near(pixel_at(*image, 3, 3), c.top_left)) << c.orientation << " big-endian " << big_endian;
      EXPECT_TRUE(near(pixel_at(*image, right, 3), c.top_right)) << c.orientation << " big-endian " << big_endian;
      EXPECT_TRUE(near(pixel_at(*image, 3, bottom), c.bottom_left)) << c.orientation << " big-endian " << big_endian;
      EXPECT_TRUE(near(pixel_at(*image, right, bottom), c.bottom_right))
          << c.orientation << " big-endian " << big_endian;
    }
  }
  // A segment cut short, in its header or in its entry, leaves the image as stored.
  for (std::size_t keep : {std::size_t{8}, std::size_t{14}}) {
    auto image = decode_jpeg(with_orientation(stored, 6, false, keep));
    ASSERT_TRUE(image) << keep;
    EXPECT_EQ(image->width, 32u) << keep;
  }
}

}  // namespace
}  // namespace velmora
