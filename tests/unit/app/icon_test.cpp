#include "app/config.h"
#include "app/embed/brand_icon.h"
#include "app/shell.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>

using namespace velmora;
using namespace velmora::app;
using velmora::testing::ShellFixture;

namespace {

using Rgba = std::array<int, 4>;

// The brand mark's colours, the page background under it, and nothing.
constexpr Rgba green{0x7f, 0xd9, 0xa4, 255};
constexpr Rgba cross{0x3d, 0x6b, 0x52, 255};
constexpr Rgba ground{0x0b, 0x0e, 0x0d, 255};
constexpr Rgba clear{0, 0, 0, 0};

// The pixel under a point of the mark's 34 × 34 box.
Rgba at(const RgbaImage& icon, double x, double y) {
  const auto px = static_cast<std::size_t>(x * icon.width / 34);
  const auto py = static_cast<std::size_t>(y * icon.height / 34);
  const auto* p = &icon.pixels[(py * icon.width + px) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Which of the four a pixel is nearest to (antialiased edges blend them).
const char* nearest(Rgba pixel) {
  const std::pair<const char*, Rgba> palette[] = {
      {"green", green}, {"cross", cross}, {"ground", ground}, {"clear", clear}};
  const char* best = nullptr;
  double best_distance = 1e9;
  for (const auto& [name, colour] : palette) {
    double d = 0;
    for (int c = 0; c < 4; ++c) d += std::pow(pixel[c] - colour[c], 2);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace

// The installed icons, the window's and the tray's are the page's brand mark:
// green rings and centre disc, the darker cross, on a disc of the page's background.
TEST(AppIcon, IsTheBrandMarkAtEverySize) {
  struct Point {
    double x, y;
    const char* what;
  };
  const Point points[] = {
      {17, 17, "green"},      // the centre disc
      {17, 8.5, "cross"},     // the cross between the inner ring and the disc
      {8.5, 17, "cross"},     //
      {11, 11, "ground"},     // between the disc and the inner ring, off the cross
      {7, 7, "ground"},       // between the rings, off the cross
      {0.3, 0.3, "clear"},    // the corners, outside the outer ring
      {33.7, 33.7, "clear"},  //
  };
  for (unsigned size : {48u, 64u, 128u, 256u}) {
    SCOPED_TRACE(size);
    const auto drawn = draw_brand_icon(size);
    ASSERT_TRUE(drawn);
    const auto& icon = *drawn;
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    ASSERT_EQ(icon.pixels.size(), std::size_t(size) * size * 4);
    for (const auto& p : points) EXPECT_STREQ(nearest(at(icon, p.x, p.y)), p.what) << p.x << ", " << p.y;
  }
  // Large enough for the 1-unit strokes to cover whole pixels: the colours exact.
  const auto big = *draw_brand_icon(256);
  EXPECT_EQ(at(big, 17, 17), green);
  EXPECT_EQ(at(big, 17, 8.5), cross);
  EXPECT_EQ(at(big, 11, 11), ground);
  EXPECT_EQ(at(big, 17 + 16 / std::sqrt(2), 17 - 16 / std::sqrt(2)), green);  // the outer ring at 45°
}

// The window's and the tray's icon is the 64-pixel drawing, compiled in as a
// PNG that decodes to the same pixels.
TEST(AppIcon, TheCompiledInIconIsTheDrawingAt64Pixels) {
  const auto shown = app_icon();
  ASSERT_EQ(shown.width, 64u);
  ASSERT_EQ(shown.height, 64u);
  const auto drawn = draw_brand_icon(64);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(shown.pixels, drawn->pixels);
}

TEST(AppIcon, TheWindowAndTheTrayShowIt) {
  ShellFixture f;
  f.build_tray();
  const auto mark = app_icon().pixels;
  ASSERT_FALSE(mark.empty());
  EXPECT_EQ(f.desktop->tray->options.icon.pixels, mark);
  ASSERT_TRUE(main_window_options().icon);
  EXPECT_EQ(main_window_options().icon->pixels, mark);
}
