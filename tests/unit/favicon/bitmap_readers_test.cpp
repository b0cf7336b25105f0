// Our BMP/DIB and ICO readers on hand-made files.
#include "favicon/decoders.h"
#include "image_fixtures.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace fixtures;

void le16(ByteVec& out, std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void le32(ByteVec& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

struct Dib {
  std::int32_t width, height;
  std::uint16_t bpp;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> palette;  // 0xRRGGBB
  ByteVec pixels;
  std::uint32_t colours_used = 0;
};

ByteVec dib_bytes(const Dib& d) {
  ByteVec out;
  le32(out, 40);
  le32(out, static_cast<std::uint32_t>(d.width));
  le32(out, static_cast<std::uint32_t>(d.height));
  le16(out, 1);
  le16(out, d.bpp);
  le32(out, d.compression);
  le32(out, static_cast<std::uint32_t>(d.pixels.size()));
  le32(out, 0);
  le32(out, 0);
  le32(out, d.colours_used);
  le32(out, 0);
  for (auto c : d.palette) out.insert(out.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 0});
  out.insert(out.end(), d.pixels.begin(), d.pixels.end());
  return out;
}

ByteVec bmp_file(const Dib& d) {
  ByteVec dib = dib_bytes(d);
  ByteVec out{'B', 'M'};
  le32(out, static_cast<std::uint32_t>(14 + dib.size()));
  le32(out, 0);
  le32(out, static_cast<std::uint32_t>(14 + 40 + d.palette.size() * 4));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

struct IcoEntry {
  std::uint8_t width, height;
  std::uint16_t bpp;
  ByteVec data;
  std::optional<std::uint32_t> offset_override = std::nullopt;
};

ByteVec ico_file(const std::vector<IcoEntry>& entries, std::uint16_t type = 1) {
  ByteVec out;
  le16(out, 0);
  le16(out, type);
  le16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& e : entries) {
    out.insert(out.end(), {e.width, e.height, 0, 0});
    le16(out, 1);
    le16(out, e.bpp);
    le32(out, static_cast<std::uint32_t>(e.data.size()));
    le32(out, e.offset_override.value_or(offset));
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const auto& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
  return out;
}

// Pixels as "rgba" words, rows top to bottom.
std::vector<std::uint32_t> words(const RgbaImage& image) {
  std::vector<std::uint32_t> out;
  for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p) {
    const auto* px = &image.pixels[p * 4];
    out.push_back(std::uint32_t{px[0]} << 24 | px[1] << 16 | px[2] << 8 | px[3]);
  }
  return out;
}

// NOLINTNEXTLINE(readability-identifier-naming): one letter per colour keeps the pixel tables readable as pictures
constexpr std::uint32_t R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, K = 0x000000FF, W = 0xFFFFFFFF, T = 0;

TEST(BmpReader, PixelFormats) {
  struct Case {
    const char* name;
    Dib dib;
    std::vector<std::uint32_t> expected;  // 2 x 2 unless said
  };
  const Case cases[] = {
      // bottom-up rows: the last row of the file comes first
      {"1 bit", {2, 2, 1, 0, {0x000000, 0xFFFFFF}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}}, {W, K, K, W}},
      {"4 bit", {2, 2, 4, 0, {0xFF0000, 0x00FF00, 0x0000FF}, {0x01, 0, 0, 0, 0x20, 0, 0, 0}}, {B, R, R, G}},
      {"8 bit", {2, 2, 8, 0, {0xFF0000, 0x00FF00}, {1, 0, 0, 0, 0, 1, 0, 0}, 2}, {R, G, G, R}},
      {"8 bit index past palette", {2, 1, 8, 0, {0xFF0000}, {0, 9, 0, 0}, 1}, {R, K}},
      {"16 bit 555", {2, 1, 16, 0, {}, {0x00, 0x7C, 0x1F, 0x00}}, {R, B}},
      {"24 bit top-down", {2, -2, 24, 0, {}, {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0}}, {R, G, B, K}},
      {"32 bit reserved byte ignored", {1, 1, 32, 0, {}, {0, 0, 255, 0}}, {R}},
      {"rle8", {3, 2, 8, 1, {0xFF0000, 0x00FF00}, {3, 1, 0, 0, 0, 3, 0, 1, 0, 0, 0, 1}}, {R, G, R, G, G, G}},
      {"rle8 delta leaves holes", {3, 1, 8, 1, {0xFF0000}, {0, 2, 2, 0, 1, 0, 0, 1}}, {T, T, R}},
      {"rle4", {4, 1, 4, 2, {0xFF0000, 0x00FF00}, {4, 0x01, 0, 1}}, {R, G, R, G}},
  };
  for (const auto& c : cases) {
    auto image = decode_bmp(bmp_file(c.dib));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(c.dib.width)) << c.name;
    EXPECT_EQ(words(*image), c.expected) << c.name;
  }
}

TEST(BmpReader, CoreHeader) {
  ByteVec file{'B', 'M'};
  le32(file, 14 + 12 + 8);
  le32(file, 0);
  le32(file, 26);
  le32(file, 12);
  le16(file, 2);
  le16(file, 1);
  le16(file, 1);
  le16(file, 24);
  file.insert(file.end(), {0, 0, 255, 255, 0, 0, 0, 0});
  auto image = decode_bmp(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(words(*image), (std::vector<std::uint32_t>{R, B}));
}

TEST(BmpReader, BrokenFilesGiveNothing) {
  const Dib good{2, 2, 24, 0, {}, ByteVec(16, 0)};
  auto with = [&](auto change) {
    Dib d = good;
    change(d);
    return bmp_file(d);
  };
  auto truncate = [](ByteVec v, std::size_t n) {
    v.resize(n);
    return v;
  };
  ByteVec bad_header = bmp_file(good);
  bad_header[14] = 20;  // header size 20 exists in no version
  ByteVec offset_beyond = bmp_file(good);
  offset_beyond[10] = 0xFF, offset_beyond[11] = 0xFF;
  const std::pair<const char*, ByteVec> cases[] = {
      {"zero width", with([](Dib& d) { d.width = 0; })},
      {"negative width", with([](Dib& d) { d.width = -2; })},
      {"zero height", with([](Dib& d) { d.height = 0; })},
      {"odd depth", with([](Dib& d) { d.bpp = 7; })},
      {"jpeg inside", with([](Dib& d) { d.compression = 4; })},
      {"rle8 at 24 bits", with([](Dib& d) { d.compression = 1; })},
      {"rows missing", truncate(bmp_file(good), 14 + 40 + 10)},
      {"header cut", truncate(bmp_file(good), 30)},
      {"bad header size", bad_header},
      {"pixel offset beyond the end", offset_beyond},
      {"signature only", ByteVec{'B', 'M'}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_bmp(bytes)) << name;
}

TEST(IcoReader, AndMaskAndChoiceOfImage) {
  // 8-bit 2 x 2 DIB (height doubled) whose AND mask makes the top-left pixel transparent.
  Dib small{2, 4, 8, 0, {0xFF0000, 0x0000FF}, {0, 1, 0, 0, 1, 0, 0, 0, /*mask*/ 0, 0, 0, 0, 0x80, 0, 0, 0}, 2};
  auto image = decode_ico(ico_file({{2, 2, 8, dib_bytes(small)}}));
  ASSERT_TRUE(image);
  EXPECT_EQ(words(*image), (std::vector<std::uint32_t>{T, R, R, B}));

  // 32-bit with every alpha byte 0: the AND mask decides instead.
  Dib no_alpha{1, 2, 32, 0, {}, {0, 255, 0, 0, /*mask*/ 0, 0, 0, 0}};
  image = decode_ico(ico_file({{1, 1, 32, dib_bytes(no_alpha)}}));
  ASSERT_TRUE(image);
  EXPECT_EQ(words(*image), (std::vector<std::uint32_t>{G}));

  // Of several images the largest is taken; a broken one is passed over.
  auto big = ico_png(solid(24, 24, Pixel{0, 0, 255, 255}));
  ByteVec big_png(big.begin() + 22, big.end());
  Dib broken{64, 128, 24, 0, {}, ByteVec(10, 0)};
  image = decode_ico(ico_file({{2, 2, 8, dib_bytes(small)}, {64, 64, 24, dib_bytes(broken)}, {24, 24, 32, big_png}}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 24u);

  // Only the largest few are tried: the small good image behind as many
  // larger broken ones as are tried is never reached.
  for (const std::size_t broken_count : {ico_entries_tried - 1, ico_entries_tried}) {
    std::vector<IcoEntry> entries(broken_count, IcoEntry{64, 64, 24, dib_bytes(broken)});
    entries.push_back({2, 2, 8, dib_bytes(small)});
    image = decode_ico(ico_file(entries));
    EXPECT_EQ(image.has_value(), broken_count < ico_entries_tried) << broken_count << " broken";
  }
}

TEST(IcoReader, BrokenFilesGiveNothing) {
  Dib pixel{1, 2, 24, 0, {}, {0, 0, 255, 0, 0, 0, 0, 0}};
  const std::pair<const char*, ByteVec> cases[] = {
      {"cursor", ico_file({{1, 1, 24, dib_bytes(pixel)}}, 2)},
      {"no entries", ico_file({})},
      {"entry beyond the end", ico_file({{1, 1, 24, dib_bytes(pixel), 5000}})},
      {"directory cut", ByteVec{0, 0, 1, 0, 3, 0, 1, 1}},
      {"palette cut", ico_file({{2, 2, 8, dib_bytes(Dib{2, 4, 8, 0, {0xFF0000}, ByteVec(16, 0), 0})}})},
      {"empty", ByteVec{}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_ico(bytes)) << name;
  EXPECT_TRUE(decode_ico(ico_file({{1, 1, 24, dib_bytes(pixel)}})));
}

TEST(GifReader, FramePlacedOnTheLogicalScreen) {
  // A 3 x 10 frame at (2, 1) of a 6 x 12 screen: the rest of the screen is transparent.
  auto frame = make_image(3, 10, [](std::uint32_t, std::uint32_t y) {
    return y % 2 ? Pixel{255, 0, 0, 255} : Pixel{0, 0, 255, 255};
  });
  for (bool interlaced : {false, true}) {
    auto image = decode_gif(gif_placed(6, 12, 2, 1, frame, interlaced));
    ASSERT_TRUE(image) << interlaced;
    EXPECT_EQ(image->width, 6u);
    EXPECT_EQ(image->height, 12u);
    EXPECT_EQ(opaque_bounds(*image), (Rect{2, 1, 3, 10})) << interlaced;
    for (std::uint32_t y = 0; y < 10; ++y) {
      auto p = pixel_at(*image, 3, y + 1);
      EXPECT_EQ(p.r, y % 2 ? 255 : 0) << "row " << y << (interlaced ? " interlaced" : "");
    }
  }
  // A frame reaching past the screen is clipped to it.
  auto clipped = decode_gif(gif_placed(4, 4, 2, 2, frame, false));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(opaque_bounds(*clipped), (Rect{2, 2, 2, 2}));
}

}  // namespace
}  // namespace velmora
