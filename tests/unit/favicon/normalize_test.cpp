/*
 * Checks normalize_icon_png, which turns bytes in any supported format into a 128 x 128 PNG, by
 * decoding its output with decode_png and checking pixels and opaque bounds. The inputs come from
 * the fixtures encoders or are SVG text. The file also covers sniff_svg, which looks only at the
 * leading bytes, and decode_rgba, which accepts PNG only.
 */
#include "favicon/normalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "favicon/decoders.h"
#include "favicon/png_codec.h"
#include "image_fixtures.h"

namespace velmora {
namespace {

using namespace fixtures;

constexpr Pixel teal{0, 128, 128, 255};

// Throws on either failure, so a test that needs an icon stops with an exception instead of going
// on to dereference an empty result.
RgbaImage normalized(const ByteVec& bytes) {
  auto icon = normalize_icon_png(bytes);
  if (!icon) throw std::runtime_error("not normalised");
  auto image = decode_png(*icon);
  if (!image) throw std::runtime_error("result is no PNG");
  return *image;
}

TEST(NormalizeIconPng, GeometryOfBitmaps) {
  struct Case {
    std::uint32_t width, height;
    std::optional<Rect> placed;  // none: refused
  };
  // Each expected placement fits the longer side to 128 and centres the shorter one. For 256 x 128
  // the image is 128 x 64 at y 32. For 100 x 30 it is 38 high at y 45. For 8 x 1000 it is 1 wide
  // at x 63. Every refused case has a side below 8 pixels.
  const Case cases[] = {
      {16, 16, Rect{0, 0, 128, 128}},   {1024, 1024, Rect{0, 0, 128, 128}},
      {256, 128, Rect{0, 32, 128, 64}}, {100, 30, Rect{0, 45, 128, 38}},
      {8, 1000, Rect{63, 0, 1, 128}},   {7, 100, std::nullopt},
      {100, 7, std::nullopt},           {1, 1, std::nullopt},
      {8, 8, Rect{0, 0, 128, 128}},     {128, 128, Rect{0, 0, 128, 128}},
      {3, 256, std::nullopt},           {129, 127, Rect{0, 1, 128, 126}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto icon = normalize_icon_png(png(solid(c.width, c.height, teal)));
    if (!c.placed) {
      EXPECT_FALSE(icon);
      continue;
    }
    ASSERT_TRUE(icon);
    auto image = decode_png(*icon);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 128u);
    ASSERT_EQ(image->height, 128u);
    // The source is a solid colour, so its opaque bounds are exactly the placed rectangle.
    EXPECT_EQ(opaque_bounds(*image), *c.placed);
    // A flat colour stays flat through Lanczos3 (its weights sum to one).
    const Rect r = *c.placed;
    auto centre = pixel_at(*image, r.x + r.width / 2, r.y + r.height / 2);
    EXPECT_EQ(std::vector<int>({centre.r, centre.g, centre.b, centre.a}), std::vector<int>({0, 128, 128, 255}));
  }
}

TEST(NormalizeIconPng, ExactSizeIsNotResampledAndTransparentPixelsAreZeroed) {
  // Colourful pixels with alpha 0 in the corners, a pattern elsewhere.
  auto source = make_image(128, 128, [](std::uint32_t x, std::uint32_t y) {
    // Corner pixels carry colour but zero alpha. Elsewhere, alpha is x + 1, which never reaches 0,
    // so only the corners test the zeroing.
    if ((x < 4 || x >= 124) && (y < 4 || y >= 124)) return Pixel{255, 0, 255, 0};
    return Pixel{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>(x ^ y),
                 static_cast<std::uint8_t>(x + 1)};
  });
  // A 128 x 128 source is already the target size, so every visible pixel has to come back
  // unchanged.
  auto out = normalized(png(source));
  for (std::uint32_t y = 0; y < 128; ++y) {
    for (std::uint32_t x = 0; x < 128; ++x) {
      auto in = pixel_at(source, x, y), got = pixel_at(out, x, y);
      if (in.a == 0) {
        ASSERT_EQ(std::vector<int>({got.r, got.g, got.b, got.a}), std::vector<int>({0, 0, 0, 0})) << x << "," << y;
      } else {
        ASSERT_EQ(std::vector<int>({got.r, got.g, got.b, got.a}), std::vector<int>({in.r, in.g, in.b, in.a}))
            << x << "," << y;
      }
    }
  }
}

TEST(NormalizeIconPng, TransparentCornersStayTransparentWhenResized) {
  // 32 x 32, opaque except transparent (but coloured) 8 x 8 corners.
  auto source = make_image(32, 32, [](std::uint32_t x, std::uint32_t y) {
    if ((x < 8 || x >= 24) && (y < 8 || y >= 24)) return Pixel{255, 255, 0, 0};
    return Pixel{200, 30, 30, 255};
  });
  auto out = normalized(png(source));
  // The source is scaled by 4, so each 8 x 8 transparent corner covers 32 x 32 output pixels, and
  // (10, 10) lies inside the top-left one.
  for (auto [x, y] : {std::pair{0u, 0u}, {127u, 0u}, {0u, 127u}, {127u, 127u}, {10u, 10u}}) {
    auto p = pixel_at(out, x, y);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({0, 0, 0, 0})) << x << "," << y;
  }
  // Alpha weighting: the transparent yellow lends no colour to the opaque edge next to it.
  auto edge = pixel_at(out, 33, 64);
  EXPECT_EQ(edge.a, 255);
  EXPECT_GT(edge.r, 150);
  EXPECT_LT(edge.g, 60);
}

TEST(NormalizeIconPng, EveryFormatDecodes) {
  // 32 x 32 red square on a transparent 48 x 48 field.
  auto source = make_image(48, 48, [](std::uint32_t x, std::uint32_t y) {
    bool inside = x >= 8 && x < 40 && y >= 8 && y < 40;
    return inside ? Pixel{220, 20, 20, 255} : Pixel{0, 0, 0, 0};
  });
  auto opaque_source = solid(48, 48, Pixel{220, 20, 20, 255});
  struct Case {
    const char* name;
    ByteVec bytes;
    bool keeps_alpha;
    int tolerance;
  };
  // The opaque source feeds the formats without alpha. JPEG gets a tolerance of 8 because the
  // format is lossy, while every other format must match exactly.
  const Case cases[] = {
      {"png", png(source), true, 0},
      {"gif", gif(source), true, 0},
      {"webp", webp_lossless(source), true, 0},
      {"bmp32 bitfields", bmp32_bitfields(source), true, 0},
      {"ico dib32", ico_dib32(source), true, 0},
      {"ico png", ico_png(source), true, 0},
      {"bmp24", bmp24(opaque_source), false, 0},
      {"jpeg", jpeg(opaque_source), false, 8},
      {"jpeg cmyk", jpeg_cmyk(opaque_source), false, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalized(c.bytes);
    // At a scale of 128 / 48, output (64, 64) maps to source (24, 24), inside the red square, and
    // output (2, 2) maps near source (0.75, 0.75), in the transparent field.
    auto centre = pixel_at(out, 64, 64);
    EXPECT_NEAR(centre.r, 220, c.tolerance);
    EXPECT_NEAR(centre.g, 20, c.tolerance);
    EXPECT_NEAR(centre.b, 20, c.tolerance);
    EXPECT_EQ(centre.a, 255);
    auto corner = pixel_at(out, 2, 2);
    if (c.keeps_alpha) {
      EXPECT_EQ(std::vector<int>({corner.r, corner.g, corner.b, corner.a}), std::vector<int>({0, 0, 0, 0}));
    } else {
      EXPECT_EQ(corner.a, 255);
    }
  }
}

TEST(NormalizeIconPng, AnimationsGiveTheirFirstFrame) {
  auto first = solid(16, 16, Pixel{10, 200, 10, 255});
  auto second = solid(16, 16, Pixel{10, 10, 200, 255});
  // The second frame is blue, so an icon built from it, or a blend of both frames, fails the green
  // check.
  for (const auto& bytes : {gif(first, &second), webp_animated(first, second)}) {
    auto centre = pixel_at(normalized(bytes), 64, 64);
    EXPECT_EQ(std::vector<int>({centre.r, centre.g, centre.b, centre.a}), std::vector<int>({10, 200, 10, 255}));
  }
}

TEST(NormalizeIconPng, SvgIsDrawnToFitAndCentred) {
  auto out = normalized(bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">
      <rect width="100" height="50" fill="#0000ff"/></svg>)"));
  // A 100 x 50 document is fitted to 128 x 64 and centred vertically at y 32.
  EXPECT_EQ(opaque_bounds(out), (Rect{0, 32, 128, 64}));
  auto p = pixel_at(out, 64, 64);
  EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({0, 0, 255, 255}));

  // Half-transparent paint comes back as straight alpha.
  out = normalized(bytes_of(R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">
      <rect width="10" height="10" fill="#ff0000" fill-opacity="0.5"/></svg>)"));
  p = pixel_at(out, 64, 64);
  EXPECT_EQ(p.r, 255);
  EXPECT_NEAR(p.a, 128, 1);
  EXPECT_EQ(p.g, 0);
}

TEST(NormalizeIconPng, TextThatIsNoImage) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)";
  struct Case {
    const char* name;
    std::string text;
  };
  // Each entry is either non-image text or an image that cannot be used. The comment case pushes a
  // valid SVG past the 512 bytes that sniffing examines.
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "hello"},
      {"html error page", "<!DOCTYPE html><html><body><h1>404</h1></body></html>"},
      {"svg only after 512 bytes", "<!--" + std::string(600, 'x') + "-->" + svg},
      {"html with an inline svg",
       "<!DOCTYPE html><html><head><meta charset=utf-8></head><body>" + svg + "</body></html>"},
      {"broken svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect"},
      {"svg of width zero", R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="10"/>)"},
      {"png signature only", "\x89PNG\r\n\x1a\n"},
      {"truncated gif", std::string("GIF89a\x10\x00\x10\x00", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(normalize_icon_png(bytes_of(c.text))) << c.name;
  }
  // The same document within the first 512 bytes is accepted.
  EXPECT_TRUE(normalize_icon_png(bytes_of("<!--" + std::string(400, 'x') + "-->" + svg)));
}

TEST(NormalizeIconPng, SvgLoadsNoExternalFile) {
  // The process id in the directory name keeps concurrent test processes apart.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-svg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto picture = dir / "red.png";
  {
    auto bytes = png(solid(10, 10, Pixel{255, 0, 0, 255}));
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  for (const std::string& href : {"file://" + picture.string(), picture.string(), std::string("red.png")}) {
    auto out = normalized(bytes_of(
        R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10"><image width="10" height="10" xlink:href=")" +
        href + R"("/></svg>)"));
    // If the linked PNG had loaded, its red pixels would have made the bounds non-empty. An image
    // drawn without it is fully transparent.
    EXPECT_EQ(opaque_bounds(out), Rect{}) << href;
  }
  // Nor an external XML entity: the document is refused or drawn without it.
  const auto part = dir / "part.xml";
  std::ofstream(part) << R"(<rect width="10" height="10" fill="red"/>)";
  auto icon =
      normalize_icon_png(bytes_of(R"(<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY x SYSTEM "file://)" + part.string() +
                                  R"(">]><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">&x;</svg>)"));
  // Refusal and transparent output both pass. Only a red rectangle from the entity fails the test.
  if (icon) {
    EXPECT_EQ(opaque_bounds(*decode_png(*icon)), Rect{});
  }
  std::filesystem::remove_all(dir);
}

TEST(SniffSvg, FirstBytesOnlyAnyAsciiCase) {
  struct Case {
    std::string text;
    bool svg;
  };
  // 508 spaces and "<svg" take exactly 512 bytes and are accepted. One more space pushes the tag
  // past that and gets rejected.
  const Case cases[] = {
      {"<svg>", true},
      {"<SVG WIDTH=1>", true},
      {"<?XML version='1.0'?>", true},
      {"\xff\xfe<svg", true},
      {std::string(508, ' ') + "<svg", true},
      {std::string(509, ' ') + "<svg", false},
      {"<html>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_svg(bytes_of(c.text)), c.svg) << c.text.substr(0, 20);
}

TEST(NormalizeIconPng, SameInputGivesIdenticalBytes) {
  auto source = make_image(300, 200, [](std::uint32_t x, std::uint32_t y) {
    return Pixel{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x * y),
                 static_cast<std::uint8_t>((x + y) % 256)};
  });
  // Both a PNG and a BMP input have to normalise to byte-identical output on two separate calls.
  for (const auto& bytes : {png(source), bmp32_bitfields(source)}) {
    auto a = normalize_icon_png(bytes), b = normalize_icon_png(bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

TEST(DecodeRgba, PngOnly) {
  auto source = solid(128, 128, teal);
  auto image = decode_rgba(png(source));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 128u);
  EXPECT_EQ(image->height, 128u);
  EXPECT_EQ(image->pixels, source.pixels);
  // A 128 x 128 JPEG or GIF is still rejected, because decode_rgba reads only PNG.
  EXPECT_FALSE(decode_rgba(jpeg(source)));
  EXPECT_FALSE(decode_rgba(gif(source)));
  EXPECT_FALSE(decode_rgba(bytes_of("not an image")));
}

}  // namespace
}  // namespace velmora
