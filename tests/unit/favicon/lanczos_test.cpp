#include "favicon/lanczos.h"
#include "image_fixtures.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fixtures;

TEST(Lanczos3, FlatColourStaysFlatAtAnySize) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {1, 128}, {17, 5}, {128, 128}, {300, 40}};
  for (auto [w, h] : sizes) {
    auto out = resize_lanczos3(solid(37, 23, Pixel{12, 34, 56, 200}), w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto p = pixel_at(out, x, y);
        ASSERT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({12, 34, 56, 200})) << w << "x" << h;
      }
    }
  }
}

TEST(Lanczos3, SharpEdgeRingsButStaysInRange) {
  // Black/white halves: Lanczos overshoots near the edge, clamped to 0..255,
  // and far from the edge the colours are untouched.
  auto source = make_image(64, 8, [](std::uint32_t x, std::uint32_t) {
    return x < 32 ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
  });
  auto out = resize_lanczos3(source, 16, 2);
  EXPECT_EQ(pixel_at(out, 0, 0).r, 0);
  EXPECT_EQ(pixel_at(out, 15, 1).r, 255);
  EXPECT_LT(pixel_at(out, 7, 0).r, 128);
  EXPECT_GT(pixel_at(out, 8, 0).r, 128);
}

TEST(Lanczos3, ReductionAveragesFineDetail) {
  // A one-pixel checkerboard reduced 8 times becomes mid grey.
  auto source = make_image(64, 64, [](std::uint32_t x, std::uint32_t y) {
    return (x + y) % 2 ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 255};
  });
  auto out = resize_lanczos3(source, 8, 8);
  for (std::uint32_t y = 1; y < 7; ++y) {
    for (std::uint32_t x = 1; x < 7; ++x) EXPECT_NEAR(pixel_at(out, x, y).r, 128, 2) << x << "," << y;
  }
}

TEST(Lanczos3, LargeReductionsKeepTheirGeometry) {
  // Reduced 64 times (averaged in blocks first), a gradient along either axis
  // stays the same gradient, unshifted: output pixel i is the average of
  // source pixels 64i .. 64i + 63, that is 2i + 1.
  auto across = resize_lanczos3(make_image(8192, 64,
                                           [](std::uint32_t x, std::uint32_t) {
                                             return Pixel{static_cast<std::uint8_t>(x / 32), 0, 0, 255};
                                           }),
                                128, 1);
  auto down = resize_lanczos3(make_image(64, 8192,
                                         [](std::uint32_t, std::uint32_t y) {
                                           return Pixel{0, static_cast<std::uint8_t>(y / 32), 0, 255};
                                         }),
                              1, 128);
  for (std::uint32_t i = 2; i < 126; ++i) {
    EXPECT_NEAR(pixel_at(across, i, 0).r, i * 2 + 1, 1) << i;
    EXPECT_NEAR(pixel_at(down, 0, i).g, i * 2 + 1, 1) << i;
  }

  // A checkerboard of white and transparent pixels reduced 40 times: white
  // (transparent pixels lend no colour) at half opacity.
  auto checkerboard = make_image(2560, 2560, [](std::uint32_t x, std::uint32_t y) {
    return (x + y) % 2 ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 0};
  });
  auto out = resize_lanczos3(checkerboard, 64, 64);
  for (std::uint32_t y = 0; y < 64; y += 9) {
    for (std::uint32_t x = 0; x < 64; x += 7) {
      auto p = pixel_at(out, x, y);
      EXPECT_EQ(std::vector<int>({p.r, p.g, p.b}), std::vector<int>({255, 255, 255})) << x << "," << y;
      EXPECT_NEAR(p.a, 128, 1) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace velmora
