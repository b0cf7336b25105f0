// Image files written byte by byte or through libpng's row API: tiny files
// that declare huge bitmaps, as a hostile site could serve them, and PNGs of
// any bit depth.
// Header-only: the memory test and the normalisation benchmark both use them.
#pragma once

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace velmora::crafted {

using Bytes = std::vector<std::uint8_t>;

inline void le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}
inline void be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline std::uint32_t crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A logical screen of width x height holding one opaque 1 x 1 frame: 35 bytes.
inline Bytes gif_screen(std::uint16_t width, std::uint16_t height) {
  Bytes v{'G', 'I', 'F', '8', '9', 'a'};
  le16(v, width);
  le16(v, height);
  v.insert(v.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two-colour global table
  v.push_back(',');
  le16(v, 0), le16(v, 0), le16(v, 1), le16(v, 1);
  v.insert(v.end(), {0, 2, 2, 0x44, 0x01, 0, ';'});  // LZW: clear, index 0, end
  return v;
}

// An 8-bit RLE DIB (40-byte header, two-colour palette) whose data ends at once.
inline void rle_dib(Bytes& v, std::uint32_t width, std::uint32_t height) {
  le32(v, 40), le32(v, width), le32(v, height), le16(v, 1), le16(v, 8), le32(v, 1), le32(v, 0);
  le32(v, 0), le32(v, 0), le32(v, 2), le32(v, 0);
  le32(v, 0x000000FF), le32(v, 0x0000FF00);
  v.insert(v.end(), {2, 1, 0, 1});  // two pixels of colour 1, then end of bitmap
}

inline Bytes bmp_rle(std::uint32_t width, std::uint32_t height) {
  Bytes v{'B', 'M'};
  le32(v, 0), le32(v, 0), le32(v, 14 + 40 + 8);
  rle_dib(v, width, height);
  return v;
}

inline Bytes ico_rle(std::uint32_t width, std::uint32_t height) {
  Bytes dib;
  rle_dib(dib, width, height * 2);  // an icon's DIB counts the mask rows too
  Bytes v;
  le16(v, 0), le16(v, 1), le16(v, 1);
  v.insert(v.end(), {0, 0, 0, 0});
  le16(v, 1), le16(v, 8), le32(v, static_cast<std::uint32_t>(dib.size())), le32(v, 6 + 16);
  v.insert(v.end(), dib.begin(), dib.end());
  return v;
}

struct PngLayout {
  int bit_depth = 8;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  bool interlaced = false;
  double gamma = 0;                      // written as a gAMA chunk when above 0
  std::vector<png_color> palette = {};   // PLTE
  std::vector<png_byte> opacities = {};  // tRNS of a palette
};

// A PNG written by libpng: `rows(y, row)` fills each row of `row_bytes` bytes.
template <typename Rows>
Bytes png_with(std::uint32_t width, std::uint32_t height, const PngLayout& layout, Rows rows, std::size_t row_bytes) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* sink = static_cast<Bytes*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + size);
      },
      nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, width, height, layout.bit_depth, layout.colour_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.gamma > 0) png_set_gAMA(png, info, layout.gamma);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  if (!layout.opacities.empty()) {
    png_set_tRNS(png, info, layout.opacities.data(), static_cast<int>(layout.opacities.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<Bytes> image(height, Bytes(row_bytes));
  std::vector<png_bytep> pointers;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows(y, image[y].data());
    pointers.push_back(image[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An opaque black 1-bit greyscale PNG: 16 KB for 16384 x 7168.
inline Bytes png_1bit(std::uint32_t width, std::uint32_t height) {
  return png_with(
      width, height, PngLayout{.bit_depth = 1, .colour_type = PNG_COLOR_TYPE_GRAY}, [](std::uint32_t, png_bytep) {},
      (width + 7) / 8);
}

// An 8 x 8 PNG followed by a text chunk whose length field claims `claimed` bytes.
inline Bytes png_text_claiming(std::uint32_t claimed) {
  Bytes v{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr{'I', 'H', 'D', 'R'};
  be32(ihdr, 8), be32(ihdr, 8);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  be32(v, 13);
  v.insert(v.end(), ihdr.begin(), ihdr.end());
  be32(v, crc32(ihdr));
  be32(v, claimed);
  for (char c : std::string("tEXtComment\0velmora", 19)) v.push_back(static_cast<std::uint8_t>(c));
  return v;
}

// An opaque 8 x 8 PNG whose compressed image data goes on for `extra` more
// bytes of zeros, in the same stream, before it ends: about 1 KiB of file for
// each MiB inflated (2000 MiB in 2 MiB). Checksums are right, so only the
// length is wrong.
inline Bytes png_overlong_idat(std::uint64_t extra) {
  constexpr std::uint32_t side = 8;
  Bytes rows;
  for (std::uint32_t y = 0; y < side; ++y) {
    rows.push_back(0);  // filter: none
    for (std::uint32_t x = 0; x < side; ++x) rows.insert(rows.end(), {200, 30, 60, 255});
  }
  constexpr std::uint32_t block = 1 << 20;
  const Bytes zeros(block);
  z_stream z{};
  deflateInit(&z, 9);
  Bytes out(deflateBound(&z, block) + 1024);
  // Deflates `in` with `flush`, returning what came out.
  auto deflated = [&](const Bytes& in, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    return Bytes(out.begin(), out.end() - z.avail_out);
  };
  // After a full flush a segment refers to nothing before it, so one
  // compressed block of zeros can be repeated.
  Bytes stream = deflated(rows, Z_FULL_FLUSH);
  const Bytes segment = deflated(zeros, Z_FULL_FLUSH);
  Bytes end = deflated({}, Z_FINISH);
  deflateEnd(&z);
  end.resize(end.size() - 4);  // the checksum, made again below for the whole stream
  uLong adler = adler32(1, rows.data(), static_cast<uInt>(rows.size()));
  const uLong zeros_adler = adler32(1, zeros.data(), block);
  for (std::uint64_t done = 0; done < extra; done += block) {
    stream.insert(stream.end(), segment.begin(), segment.end());
    adler = adler32_combine(adler, zeros_adler, block);
  }
  stream.insert(stream.end(), end.begin(), end.end());
  be32(stream, static_cast<std::uint32_t>(adler));

  Bytes v{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(v, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = v.size();
    v.insert(v.end(), type, type + 4);
    v.insert(v.end(), data.begin(), data.end());
    be32(v, static_cast<std::uint32_t>(::crc32(0, v.data() + start, static_cast<uInt>(v.size() - start))));
  };
  Bytes ihdr;
  be32(ihdr, side), be32(ihdr, side);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", stream);
  chunk("IEND", {});
  return v;
}

// How a crafted progressive JPEG's scans go: every coefficient in one scan per
// band at full precision, or its AC coefficients in two scans of successive
// approximation (the last refining the first's bottom bit).
enum class Progression { full_precision, refined };

// A progressive greyscale JPEG of side x side whose last scan comes `repeats`
// more times before its end. libjpeg decodes every copy again: silently when
// the repeated scan is at full precision, with a warning for each repeated
// refinement.
inline Bytes jpeg_repeated_last_scan(std::uint32_t side, std::uint32_t repeats, Progression progression) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = side;
  info.image_height = side;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  // component count, component, Ss, Se, Ah, Al
  static const jpeg_scan_info full[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  static const jpeg_scan_info refined[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 1}, {1, {0}, 1, 63, 1, 0}};
  info.scan_info = progression == Progression::full_precision ? full : refined;
  info.num_scans = progression == Progression::full_precision ? 2 : 3;
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(side);
  while (info.next_scanline < side) {
    // A smooth ramp: few AC coefficients, so each scan is small.
    for (std::uint32_t x = 0; x < side; ++x) row[x] = static_cast<JSAMPLE>((x + info.next_scanline) * 255 / (2 * side));
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes v(buffer, buffer + size);
  std::free(buffer);
  // Entropy-coded data never holds FF DA, so its last place is the last scan's
  // header; the scan runs from there to the end-of-image marker.
  static constexpr std::uint8_t sos[] = {0xFF, 0xDA};
  const auto last = std::find_end(v.begin(), v.end() - 2, std::begin(sos), std::end(sos));
  const Bytes scan(last, v.end() - 2);
  Bytes copies;
  for (std::uint32_t i = 0; i < repeats; ++i) copies.insert(copies.end(), scan.begin(), scan.end());
  v.insert(v.end() - 2, copies.begin(), copies.end());
  return v;
}

// A GIF whose one frame, of frame_width x frame_height pixels of colour 0 at
// (0, 0), is far larger than its screen: LZW codes for ever longer runs of the
// same index, the table cleared whenever it fills, so that 2 G pixels take
// about 1.4 MB.
inline Bytes gif_oversized_frame(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_width,
                                 std::uint16_t frame_height, bool interlaced) {
  Bytes v{'G', 'I', 'F', '8', '9', 'a'};
  le16(v, screen_width);
  le16(v, screen_height);
  v.insert(v.end(), {0x80, 0, 0, 200, 30, 60, 255, 255, 255});  // two-colour global table
  v.push_back(',');
  le16(v, 0), le16(v, 0), le16(v, frame_width), le16(v, frame_height);
  v.push_back(interlaced ? 0x40 : 0);
  constexpr unsigned min_size = 2, clear = 1u << min_size, end = clear + 1;
  v.push_back(min_size);
  Bytes data;
  std::uint32_t bits = 0, held = 0;
  unsigned width = min_size + 1, next = end + 1;
  auto put = [&](unsigned code) {
    bits |= code << held;
    held += width;
    while (held >= 8) {
      data.push_back(static_cast<std::uint8_t>(bits));
      bits >>= 8;
      held -= 8;
    }
  };
  // Each code after the first of a table adds an entry; the code width grows
  // when the next entry would not fit.
  std::uint64_t left = std::uint64_t{frame_width} * frame_height;
  std::uint64_t last_length = 0;  // of the previous code; 0: the table was just cleared
  put(clear);
  while (left > 0) {
    // The entry being made (the previous run and one more pixel) when the
    // remaining pixels hold it, else a single pixel.
    const bool longer = last_length > 0 && last_length + 1 <= left;
    put(longer ? next : 0);
    const std::uint64_t length = longer ? last_length + 1 : 1;
    left -= length;
    if (last_length > 0) {
      ++next;
      if (next == (1u << width) && width < 12) ++width;
    }
    last_length = length;
    if (next == 4096) {
      put(clear);
      width = min_size + 1, next = end + 1, last_length = 0;
    }
  }
  put(end);
  if (held > 0) data.push_back(static_cast<std::uint8_t>(bits));
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    v.push_back(static_cast<std::uint8_t>(n));
    v.insert(v.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  v.insert(v.end(), {0, ';'});
  return v;
}

// An ICO whose `entries` directory entries all name one side x side PNG that
// fails its last checksum: each try decodes the whole image before failing.
inline Bytes ico_of_failing_pngs(std::uint32_t entries, std::uint32_t side) {
  Bytes image = png_with(
      side, side, PngLayout{}, [](std::uint32_t, png_bytep) {}, std::size_t{side} * 4);
  image[image.size() - 13] ^= 0xFF;  // the last byte of the last image data chunk's CRC
  Bytes v;
  le16(v, 0), le16(v, 1), le16(v, entries);
  const std::uint32_t offset = 6 + entries * 16;
  for (std::uint32_t i = 0; i < entries; ++i) {
    v.insert(v.end(), {0, 0, 0, 0});  // 256 x 256 as declared, no palette
    le16(v, 1), le16(v, 32), le32(v, static_cast<std::uint32_t>(image.size())), le32(v, offset);
  }
  v.insert(v.end(), image.begin(), image.end());
  return v;
}

}  // namespace velmora::crafted
