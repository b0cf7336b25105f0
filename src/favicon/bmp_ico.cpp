// Our own BMP/DIB and ICO readers: no Debian library reads them without a
// whole toolkit. Every offset and size is checked against the input before use.
#include "favicon/decoders.h"
#include "favicon/png_codec.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace velmora {

namespace {

// Little-endian reads with no bounds check: the caller must know that at + 1 (or at + 3) is inside
// the span.
std::uint16_t u16(ImageBytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(ImageBytes b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

enum Compression : std::uint32_t { bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_alphabitfields = 6 };

// Splits a colour mask into its lowest set bit and its width. For example, 0x7C00 gives shift 10
// and bits 5.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      bits = std::popcount(m >> shift);
    }
  }
  // Scales the masked field to 8 bits. Fields of 8 bits or more keep their top 8 bits. Narrower
  // ones are scaled with rounding: 5-bit value 16 gives (16 * 255 + 15) / 31 = 132, and 31 gives
  // 255. `absent` is returned when there is no mask; callers pass 0 for colours and 255 for alpha.
  std::uint8_t read(std::uint32_t value, std::uint8_t absent) const {
    if (mask == 0) return absent;
    std::uint32_t v = (value & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A DIB: header, optional masks and palette, then pixels at `pixels_at`
// (measured from the DIB's start; none means right after the palette). In an
// ICO the height counts the colour rows and the AND-mask rows together.
std::optional<RgbaImage> decode_dib(ImageBytes dib, std::optional<std::size_t> pixels_at, bool in_ico) {
  // Twelve bytes cover the smallest header and every field read from it below.
  if (dib.size() < 12) return std::nullopt;
  const std::uint32_t header = u32(dib, 0);
  std::int64_t width, height;
  std::uint16_t bpp;
  std::uint32_t compression = bi_rgb, colours_used = 0;
  std::size_t palette_entry = 4;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::size_t after_header = header;
  // The 12-byte core header has 16-bit dimensions, no compression field, and 3-byte palette
  // entries with no padding byte.
  if (header == 12) {
    width = u16(dib, 4);
    height = u16(dib, 6);
    bpp = u16(dib, 10);
    palette_entry = 3;
  } else if (header >= 40 && header <= 124 && dib.size() >= header) {
    width = static_cast<std::int32_t>(u32(dib, 4));
    height = static_cast<std::int32_t>(u32(dib, 8));
    bpp = u16(dib, 14);
    compression = u32(dib, 16);
    colours_used = u32(dib, 32);
    if (compression == bi_bitfields || compression == bi_alphabitfields) {
      const std::size_t count = compression == bi_alphabitfields ? 4 : 3;
      // Version 2+ headers hold the masks; a plain 40-byte header is followed by them.
      const std::size_t at = 40;
      // With a 40-byte header the masks sit after it, so the palette and pixels start that many
      // bytes later.
      if (header == 40) after_header += count * 4;
      if (dib.size() < at + count * 4) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) masks[i] = u32(dib, at + i * 4);
      // Headers of 56 bytes or more also carry an alpha mask at offset 52, which plain bitfields
      // use too.
      if (header >= 56 && compression == bi_bitfields) masks[3] = u32(dib, 52);
    }
  } else {
    return std::nullopt;
  }

  const bool top_down = height < 0;
  height = std::abs(height);
  // An icon entry of 32 x 32 declares a height of 64: 32 colour rows plus 32 mask rows.
  if (in_ico) height /= 2;
  if (width <= 0 || height <= 0 ||
      !fits_decode_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    return std::nullopt;
  }
  const bool rle = compression == bi_rle8 || compression == bi_rle4;
  const bool valid_format =
      (compression == bi_rgb && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) ||
      (compression == bi_rle8 && bpp == 8) || (compression == bi_rle4 && bpp == 4) ||
      ((compression == bi_bitfields || compression == bi_alphabitfields) && (bpp == 16 || bpp == 32));
  // Run-length data is only accepted for bottom-up images.
  if (!valid_format || (rle && top_down)) return std::nullopt;

  // Palette.
  std::vector<Rgba> palette;
  std::size_t palette_end = after_header;
  if (bpp <= 8) {
    // With no colour count given, the palette is full: 8 bpp gives 256 entries. With the 40-byte
    // header and pixels at offset 40, there is no room left and the count drops to 0, which is
    // refused below.
    std::size_t count = colours_used != 0 ? std::min<std::uint32_t>(colours_used, 256) : (1u << bpp);
    // A BMP names where its pixels start, so a short palette ends there;
    // an icon's pixels follow the palette, which must then be whole.
    if (pixels_at) {
      const std::size_t room = *pixels_at > after_header ? *pixels_at - after_header : 0;
      count = std::min(count, room / palette_entry);
    }
    if (dib.size() < after_header + count * palette_entry) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = after_header + i * palette_entry;
      palette.push_back({dib[at + 2], dib[at + 1], dib[at], 255});
    }
    palette_end = after_header + count * palette_entry;
    if (palette.empty()) return std::nullopt;
  }
  const std::size_t data_at = pixels_at.value_or(palette_end);
  if (data_at > dib.size()) return std::nullopt;
  const ImageBytes data = dib.subspan(data_at);

  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  // Rows are padded to 4 bytes. For example, 3 pixels at 24 bpp are 72 bits, which gives (72 + 31)
  // / 32 = 3 words, or 12 bytes.
  const std::size_t stride = ((w * bpp + 31) / 32) * 4;
  // Comparing by division checks for h whole rows without computing stride * h.
  if (!rle && data.size() / stride < h) return std::nullopt;  // truncated pixel rows

  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), std::vector<std::uint8_t>(w * h * 4)};
  auto put = [&](std::size_t x, std::size_t file_row, Rgba c) {
    // Bottom-up files store the last image row first, so file row 0 lands at y = h - 1.
    const std::size_t y = top_down ? file_row : h - 1 - file_row;
    std::uint8_t* px = &out.pixels[(y * w + x) * 4];
    px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = c.a;
  };
  // An index past the palette's end paints opaque black.
  auto colour = [&](std::size_t index) { return index < palette.size() ? palette[index] : Rgba{0, 0, 0, 255}; };

  bool alpha_present = false;
  if (rle) {
    // Pixels that the run-length data skips stay transparent.
    std::size_t x = 0, row = 0, i = 0;
    auto emit = [&](std::size_t index) {
      if (x < w && row < h) put(x, row, colour(index));
      ++x;
    };
    // The data is read in byte pairs. A nonzero count repeats `value`; in RLE4 the high nibble and
    // low nibble alternate. Count 0 is an escape: 0 ends the line, 1 ends the bitmap, 2 moves by
    // the next two bytes, and any larger value starts a literal run of that many pixels.
    while (i + 1 < data.size() && row < h) {
      const std::uint8_t count = data[i], value = data[i + 1];
      i += 2;
      if (count > 0) {
        for (std::size_t k = 0; k < count; ++k) {
          emit(compression == bi_rle8 ? value : (k % 2 == 0 ? value >> 4 : value & 0x0F));
        }
      } else if (value == 0) {
        x = 0, ++row;
      } else if (value == 1) {
        break;
      } else if (value == 2) {
        if (i + 1 >= data.size()) break;
        x += data[i], row += data[i + 1];
        i += 2;
      } else {
        const std::size_t bytes = compression == bi_rle8 ? value : (value + 1u) / 2;
        if (i + bytes > data.size()) break;
        for (std::size_t k = 0; k < value; ++k) {
          emit(compression == bi_rle8 ? data[i + k] : (k % 2 == 0 ? data[i + k / 2] >> 4 : data[i + k / 2] & 0x0F));
        }
        // Literal runs are padded to an even byte count: 3 pixels in RLE8 use 3 bytes plus 1 pad
        // byte.
        i += bytes + (bytes % 2);
      }
    }
    // The output buffer starts zeroed, so skipped pixels are transparent. Marking alpha as present
    // keeps these pixels out of the AND-mask pass.
    alpha_present = true;
  } else {
    Channel red, green, blue, alpha;
    if (compression == bi_bitfields || compression == bi_alphabitfields) {
      red = Channel(masks[0]), green = Channel(masks[1]), blue = Channel(masks[2]), alpha = Channel(masks[3]);
    } else if (bpp == 16) {
      // Without masks, 16 bpp means 5 bits each for red, green and blue, with the top bit unused.
      red = Channel(0x7C00), green = Channel(0x03E0), blue = Channel(0x001F);
    } else if (bpp == 32) {
      red = Channel(0x00FF0000), green = Channel(0x0000FF00), blue = Channel(0x000000FF);
      // The fourth byte is alpha in icons; plain BMPs leave it reserved.
      if (in_ico) alpha = Channel(0xFF000000);
    }
    alpha_present = alpha.mask != 0;
    for (std::size_t row = 0; row < h; ++row) {
      const std::uint8_t* line = data.data() + row * stride;
      for (std::size_t x = 0; x < w; ++x) {
        switch (bpp) {
          case 1:
          case 4:
          case 8: {
            const std::size_t bit = x * bpp;
            // Indices are packed most significant bits first. At 4 bpp, x = 1 starts at bit 4, so
            // the shift is 8 - 4 - 4 = 0, which takes the low nibble.
            const unsigned index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            put(x, row, colour(index));
            break;
          }
          // 24-bit pixels are stored blue, green, red.
          case 24: put(x, row, {line[x * 3 + 2], line[x * 3 + 1], line[x * 3], 255}); break;
          default: {
            const std::uint32_t v =
                bpp == 16 ? u16(ImageBytes(line, stride), x * 2) : u32(ImageBytes(line, stride), x * 4);
            put(x, row, {red.read(v, 0), green.read(v, 0), blue.read(v, 0), alpha.read(v, 255)});
          }
        }
      }
    }
    // An icon whose alpha bytes are all zero means "no alpha": the AND mask decides.
    if (alpha_present && in_ico) {
      alpha_present = false;
      // The scan stops at the first nonzero alpha byte.
      for (std::size_t p = 0; p < w * h && !alpha_present; ++p) alpha_present = out.pixels[p * 4 + 3] != 0;
      if (!alpha_present) {
        // All alpha bytes are zero, so every pixel is made opaque first; the mask then cuts out
        // the transparent ones.
        for (std::size_t p = 0; p < w * h; ++p) out.pixels[p * 4 + 3] = 255;
      }
    }
  }

  if (in_ico && !alpha_present && !rle) {
    // The AND mask follows the colour rows: one bit per pixel, 1 = transparent.
    const std::size_t mask_stride = ((w + 31) / 32) * 4;
    // Mask rows are padded to 4 bytes too: a 16-pixel row takes 2 bytes of bits and is padded to
    // 4.
    const std::size_t mask_at = stride * h;
    // If the mask rows are missing or short, the colour image is kept as it is.
    if (data.size() >= mask_at && (data.size() - mask_at) / mask_stride >= h) {
      for (std::size_t row = 0; row < h; ++row) {
        const std::uint8_t* line = data.data() + mask_at + row * mask_stride;
        for (std::size_t x = 0; x < w; ++x) {
          // Bit 7 of each byte is the leftmost pixel.
          if ((line[x / 8] >> (7 - x % 8)) & 1) put(x, row, {0, 0, 0, 0});
        }
      }
    }
  }
  return out;
}

}  // namespace

// BMP files start with a 14-byte file header. The pixel offset in it counts from the start of the
// file, so 14 is subtracted to make it relative to the DIB.
std::optional<RgbaImage> decode_bmp(ImageBytes bytes) {
  if (bytes.size() < 14 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  const std::uint32_t pixels_at = u32(bytes, 10);
  // An offset under 14 would point into the file header itself.
  if (pixels_at < 14) return std::nullopt;
  return decode_dib(bytes.subspan(14), pixels_at - 14, false);
}

std::optional<RgbaImage> decode_ico(ImageBytes bytes) {
  // The directory header is reserved word 0, type 1, then the entry count; each entry is 16 bytes.
  if (bytes.size() < 6 || u16(bytes, 0) != 0 || u16(bytes, 2) != 1) return std::nullopt;
  const std::size_t count = u16(bytes, 4);
  struct Entry {
    std::uint32_t area, bpp, size, offset;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    if (at + 16 > bytes.size()) break;
    // A size byte of 0 stands for 256.
    const std::uint32_t w = bytes[at] == 0 ? 256 : bytes[at], h = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    const std::uint32_t size = u32(bytes, at + 8), offset = u32(bytes, at + 12);
    // Entries whose data is empty or runs past the input are skipped. The size is compared with
    // the bytes left, so offset + size is never computed.
    if (offset >= bytes.size() || size > bytes.size() - offset || size == 0) continue;
    entries.push_back({w * h, u16(bytes, at + 6), size, offset});
  }
  // Largest first, then deepest colour: the best start for a 128 x 128 icon.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.area != b.area ? a.area > b.area : a.bpp > b.bpp; });
  // A few tries at most: a directory of thousands of failing images would
  // otherwise cost a decoding attempt each.
  if (entries.size() > ico_entries_tried) entries.resize(ico_entries_tried);
  // The first entry that decodes wins. Embedded PNGs are recognised by their signature; anything
  // else is read as a headerless DIB with an AND mask.
  for (const auto& e : entries) {
    const ImageBytes image = bytes.subspan(e.offset, e.size);
    static constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::optional<RgbaImage> decoded;
    if (image.size() >= 8 && std::equal(std::begin(png_signature), std::end(png_signature), image.begin())) {
      decoded = decode_png(image);
    } else {
      decoded = decode_dib(image, std::nullopt, true);
    }
    if (decoded) return decoded;
  }
  return std::nullopt;
}

}  // namespace velmora
