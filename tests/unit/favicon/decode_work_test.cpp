// Decoding work is bounded by the image, not by what a file adds to it: each
// case counts what the decoder took in (bytes read, JPEG scans begun), never
// the time it took.
#include <gtest/gtest.h>

#include "crafted_images.h"
#include "favicon/decoders.h"
#include "favicon/normalize.h"
#include "favicon/png_codec.h"
#include "image_fixtures.h"

namespace velmora {
namespace {

using crafted::Progression;

TEST(DecodeWork, PngImageDataBeyondTheLastRowIsNotRead) {
  // 2000 MiB of zeros after the 8 rows, in about 2 MiB: libpng would inflate
  // them all to check that the stream ends.
  for (const std::uint64_t extra : {std::uint64_t{64} << 20, std::uint64_t{2000} << 20}) {
    SCOPED_TRACE(extra);
    const auto bytes = crafted::png_overlong_idat(extra);
    ASSERT_GT(bytes.size(), extra / 2048);
    ASSERT_LE(bytes.size(), 2'097'152u);  // within the icon fetch's cap
    DecodeWork work;
    const auto image = decode_png(bytes, &work);
    ASSERT_TRUE(image);
    // What libpng buffers at once (8 KiB) and the tail after the rows.
    EXPECT_LE(work.bytes_read, 16u << 10);
    EXPECT_EQ(image->width, 8u);
    const auto p = fixtures::pixel_at(*image, 7, 7);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({200, 30, 60, 255}));
    EXPECT_TRUE(normalize_icon_png(bytes));
  }
}

TEST(DecodeWork, PngReadsToItsLastChecksumAndStillChecksIt) {
  // A well-formed file is read through its last image data chunk (only the
  // 12-byte end chunk is left), so a damaged CRC there still fails.
  const auto image = fixtures::make_image(40, 24, [](std::uint32_t x, std::uint32_t y) {
    return fixtures::Pixel{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 10), 90, 255};
  });
  const crafted::PngLayout layouts[] = {{}, {.interlaced = true}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.interlaced ? "interlaced" : "rows in order");
    auto bytes = crafted::png_with(
        image.width, image.height, layout,
        [&](std::uint32_t y, png_bytep row) {
          std::copy_n(&image.pixels[std::size_t{y} * image.width * 4], image.width * 4, row);
        },
        std::size_t{image.width} * 4);
    DecodeWork work;
    const auto decoded = decode_png(bytes, &work);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, image.pixels);
    EXPECT_EQ(work.bytes_read, bytes.size() - 12);

    bytes[bytes.size() - 13] ^= 0xFF;  // the last byte of the image data's CRC
    EXPECT_FALSE(decode_png(bytes));
  }
}

TEST(DecodeWork, JpegScansAreCappedAtOneHundred) {
  // An ordinary progression decodes, however its scans go; a repeated last
  // scan is decoded again for each copy unless stopped. Repeating a
  // refinement contradicts the scans before it and fails at once; repeating
  // a full-precision scan is consistent and stops at the cap.
  struct Case {
    const char* name;
    Progression progression;
    std::uint32_t repeats;
    bool decodes;
    std::uint32_t most_scans;
  };
  const Case cases[] = {
      {"spectral selection", Progression::full_precision, 0, true, 2},
      {"successive approximation", Progression::refined, 0, true, 3},
      {"100 scans in all", Progression::full_precision, 98, true, 100},
      {"101 scans in all", Progression::full_precision, 99, false, 101},
      {"full-precision scan repeated 5000 times", Progression::full_precision, 5000, false, 101},
      {"refinement repeated 5000 times", Progression::refined, 5000, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = crafted::jpeg_repeated_last_scan(64, c.repeats, c.progression);
    DecodeWork work;
    const auto image = decode_jpeg(bytes, &work);
    EXPECT_EQ(image.has_value(), c.decodes);
    EXPECT_LE(work.scans, c.most_scans);
    if (c.decodes) {
      EXPECT_EQ(work.scans, c.most_scans);
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, 64u);
      EXPECT_EQ(fixtures::pixel_at(*image, 63, 63).a, 255);
    }
    EXPECT_EQ(normalize_icon_png(bytes).has_value(), c.decodes);
  }
}

TEST(DecodeWork, JpegScansTimesPixelsStayWithinABudget) {
  // Each scan is a pass over the whole image: a large image gets fewer scans.
  struct Case {
    const char* name;
    std::uint32_t side, repeats;
    bool decodes;
    std::uint32_t most_scans;
  };
  const Case cases[] = {
      {"4096 x 4096, 32 scans", 4096, 30, true, 32},
      {"4096 x 4096, 33 scans", 4096, 31, false, 33},
      {"8000 x 8000, 99 scans", 8000, 97, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = crafted::jpeg_repeated_last_scan(c.side, c.repeats, Progression::full_precision);
    DecodeWork work;
    const auto image = decode_jpeg(bytes, &work);
    EXPECT_EQ(image.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(work.scans, c.most_scans);
    } else {
      EXPECT_LE(work.scans, c.most_scans);
    }
  }
}

TEST(DecodeWork, GifFrameLargerThanItsScreenIsDecodedOnlyWhereItShows) {
  // The same frame encoding decodes in full where the screen holds it all.
  const auto whole = decode_gif(crafted::gif_oversized_frame(300, 200, 300, 200, false));
  ASSERT_TRUE(whole);
  for (std::uint32_t y : {0u, 100u, 199u}) {
    const auto p = fixtures::pixel_at(*whole, 299, y);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({200, 30, 60, 255}));
  }

  // 65535 x 30000 pixels on a 16 x 16 screen: about 1.4 MB of codes. In row
  // order, reading stops below the screen; interlaced, every row would be
  // needed, past the bitmap limit.
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "rows in order");
    const auto bytes = crafted::gif_oversized_frame(16, 16, 65535, 30000, interlaced);
    ASSERT_GT(bytes.size(), 1'000'000u);
    DecodeWork work;
    const auto image = decode_gif(bytes, &work);
    EXPECT_LE(work.bytes_read, 16u << 10);
    if (interlaced) {
      EXPECT_FALSE(image);
      continue;
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->height, 16u);
    const auto p = fixtures::pixel_at(*image, 15, 15);
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), std::vector<int>({200, 30, 60, 255}));
  }
}

}  // namespace
}  // namespace velmora
