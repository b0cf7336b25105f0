/*
 * Builds test images in memory and encodes them to each format the favicon code reads, so tests
 * can feed real files to the decoders. PNG, JPEG, GIF and WebP bytes come from the format
 * libraries, with each library's output buffer copied into a ByteVec and released here. BMP and
 * ICO bytes are written field by field through the little-endian helpers and the shared DIB
 * header. Pixels always come from an RgbaImage, which is row-major RGBA with four bytes per pixel
 * and is read through pixel_at.
 */
#include "image_fixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "favicon/png_codec.h"

namespace velmora::fixtures {

namespace {

// Writes the low 16 bits of v as two bytes, low byte first, and drops the higher bits.
void le16(ByteVec& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Built from two le16 calls, so 0x00FF0000 is written as 00 00 FF 00.
void le32(ByteVec& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Writes the 40-byte BITMAPINFOHEADER. Height is a parameter because ICO images declare twice the
// image height to cover the AND mask. The image-size field is 0, the two resolution fields hold
// 2835 pixels per metre, and the palette counts are 0.
void dib_header(ByteVec& out, const RgbaImage& image, std::uint32_t height, std::uint16_t bpp,
                std::uint32_t compression) {
  le32(out, 40);
  le32(out, image.width);
  le32(out, height);
  le16(out, 1);
  le16(out, bpp);
  le32(out, compression);
  le32(out, 0);
  le32(out, 2835);
  le32(out, 2835);
  le32(out, 0);
  le32(out, 0);
}

// Writes 4-byte B, G, R, A pixels with the bottom row first, as a positive DIB height requires.
// The `row-- > 0` test also ends at once for height 0 without wrapping.
void bgra_rows(ByteVec& out, const RgbaImage& image) {
  for (std::uint32_t row = image.height; row-- > 0;) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto p = pixel_at(image, x, row);
      out.insert(out.end(), {p.b, p.g, p.r, p.a});
    }
  }
}

}  // namespace

RgbaImage make_image(std::uint32_t width, std::uint32_t height,
                     const std::function<Pixel(std::uint32_t, std::uint32_t)>& at) {
  // The width * height product is taken in size_t so that it cannot overflow 32 bits before the
  // multiplication by 4.
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto p = at(x, y);
      // Offsets are row-major: pixel (x, y) starts at byte (y * width + x) * 4, in r, g, b, a
      // order.
      std::uint8_t* px = &image.pixels[(std::size_t{y} * width + x) * 4];
      px[0] = p.r, px[1] = p.g, px[2] = p.b, px[3] = p.a;
    }
  }
  return image;
}

RgbaImage solid(std::uint32_t width, std::uint32_t height, Pixel colour) {
  // The lambda captures colour by reference, which is valid because make_image calls it before
  // solid returns.
  return make_image(width, height, [&](std::uint32_t, std::uint32_t) { return colour; });
}

Pixel pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Does no bounds check, so x must be below width and y below height.
  const std::uint8_t* px = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {px[0], px[1], px[2], px[3]};
}

ByteVec png(const RgbaImage& image) {
  auto bytes = encode_png(image);
  // Turns an empty result from encode_png into an exception, so a fixture that fails to encode
  // stops the test instead of passing it empty bytes.
  if (!bytes) throw std::runtime_error("png encoding failed");
  return *bytes;
}

ByteVec jpeg(const RgbaImage& image) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and sets buffer and size when compression finishes. The
  // buffer is copied and then released with free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  // JCS_EXT_RGBA lets libjpeg read the 4-byte pixels directly and ignore the alpha byte, so alpha
  // is lost in the output.
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Each scanline points straight into the image's pixel buffer at row next_scanline, so no copy
    // is made.
    JSAMPROW row = const_cast<std::uint8_t*>(&image.pixels[std::size_t{info.next_scanline} * image.width * 4]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ByteVec out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

ByteVec gif(const RgbaImage& image, const RgbaImage* second_frame) {
  // Palette: index 0 is transparent, then every distinct opaque colour (at most 255).
  std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
  // Index 0 is kept for transparency, so searching and filling start at 1.
  int used = 1;
  auto index_of = [&](Pixel p) -> GifPixelType {
    if (p.a == 0) return 0;
    for (int i = 1; i < used; ++i) {
      if (colours[i].Red == p.r && colours[i].Green == p.g && colours[i].Blue == p.b)
        return static_cast<GifPixelType>(i);
    }
    // With index 0 reserved, 255 distinct opaque colours fill the table. The next new colour
    // throws rather than sharing an index.
    if (used == 256) throw std::runtime_error("too many colours for a gif");
    colours[used] = GifColorType{p.r, p.g, p.b};
    return static_cast<GifPixelType>(used++);
  };
  auto indices = [&](const RgbaImage& frame) {
    std::vector<GifPixelType> out;
    for (std::uint32_t y = 0; y < frame.height; ++y)
      for (std::uint32_t x = 0; x < frame.width; ++x) out.push_back(index_of(pixel_at(frame, x, y)));
    return out;
  };
  auto first = indices(image);
  std::vector<GifPixelType> second;
  // Both frames are indexed before the file is opened, so they share one palette built from the
  // colours of both.
  if (second_frame) second = indices(*second_frame);

  ByteVec out;
  int error = 0;
  GifFileType* file = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int length) {
        auto* sink = static_cast<ByteVec*>(g->UserData);
        sink->insert(sink->end(), data, data + length);
        return length;
      },
      &error);
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  // Forces the GIF89a header, which the graphics control extension written for each frame needs.
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, static_cast<int>(image.width), static_cast<int>(image.height), 8, 0, map);
  auto put_frame = [&](std::vector<GifPixelType>& pixels) {
    // Fields are disposal, user input, delay in hundredths of a second, and transparent index.
    // Index 0 therefore shows through wherever index_of mapped alpha 0.
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, 0};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    // Each frame covers the whole screen at (0, 0) and uses the first image's size, so a second
    // frame needs the same dimensions as the first.
    EGifPutImageDesc(file, 0, 0, static_cast<int>(image.width), static_cast<int>(image.height), false, nullptr);
    for (std::uint32_t y = 0; y < image.height; ++y)
      EGifPutLine(file, &pixels[y * image.width], static_cast<int>(image.width));
  };
  put_frame(first);
  if (second_frame) put_frame(second);
  // Closing flushes the trailer through the sink. The colour map is freed afterwards, and the
  // returned bytes are those collected in out.
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

ByteVec gif_placed(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t left, std::uint32_t top,
                   const RgbaImage& frame, bool interlaced) {
  std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
  // No index is reserved here, so every colour, including one with alpha 0, gets an opaque palette
  // entry starting at 0.
  int used = 0;
  std::vector<GifPixelType> rows;  // in file order
  auto index_of = [&](Pixel p) {
    for (int i = 0; i < used; ++i) {
      if (colours[i].Red == p.r && colours[i].Green == p.g && colours[i].Blue == p.b)
        return static_cast<GifPixelType>(i);
    }
    colours[used] = GifColorType{p.r, p.g, p.b};
    return static_cast<GifPixelType>(used++);
  };
  std::vector<std::uint32_t> order;
  if (interlaced) {
    // Interlaced rows go in four passes: every eighth row from 0, every eighth from 4, every
    // fourth from 2, then every second from 1. For a height of 5 the order is 0, 4, 2, 1, 3.
    for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
      for (std::uint32_t y = start; y < frame.height; y += step) order.push_back(y);
    }
  } else {
    for (std::uint32_t y = 0; y < frame.height; ++y) order.push_back(y);
  }
  for (auto y : order) {
    for (std::uint32_t x = 0; x < frame.width; ++x) rows.push_back(index_of(pixel_at(frame, x, y)));
  }
  ByteVec out;
  int error = 0;
  GifFileType* file = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int length) {
        auto* sink = static_cast<ByteVec*>(g->UserData);
        sink->insert(sink->end(), data, data + length);
        return length;
      },
      &error);
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  EGifPutScreenDesc(file, static_cast<int>(screen_width), static_cast<int>(screen_height), 8, 0, map);
  EGifPutImageDesc(file, static_cast<int>(left), static_cast<int>(top), static_cast<int>(frame.width),
                   static_cast<int>(frame.height), interlaced, nullptr);
  // Rows are written in the order collected above. When the image descriptor says interlaced, the
  // reader places them back by pass.
  for (std::size_t i = 0; i < frame.height; ++i) {
    EGifPutLine(file, &rows[i * frame.width], static_cast<int>(frame.width));
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

ByteVec jpeg_cmyk(const RgbaImage& image) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  // With a CMYK input and a YCCK colour space, libjpeg writes an Adobe marker that records the
  // transform.
  jpeg_set_colorspace(&info, JCS_YCCK);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{image.width} * 4);
  while (info.next_scanline < info.image_height) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto p = pixel_at(image, x, info.next_scanline);
      // Inverted CMYK: 255 - ink, with black taken out first.
      const std::uint8_t k = std::max({p.r, p.g, p.b});
      auto ink = [&](std::uint8_t c) { return k == 0 ? 0 : static_cast<std::uint8_t>(255 - (k - c) * 255 / k); };
      row[x * 4 + 0] = ink(p.r);
      row[x * 4 + 1] = ink(p.g);
      row[x * 4 + 2] = ink(p.b);
      row[x * 4 + 3] = k;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ByteVec out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

ByteVec webp_lossless(const RgbaImage& image) {
  std::uint8_t* output = nullptr;
  // The stride is width * 4, since the pixels are tightly packed RGBA. libwebp allocates output,
  // which is released with WebPFree after the copy.
  std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4), &output);
  if (size == 0) throw std::runtime_error("webp encoding failed");
  ByteVec out(output, output + size);
  WebPFree(output);
  return out;
}

ByteVec webp_animated(const RgbaImage& first, const RgbaImage& second) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder =
      WebPAnimEncoderNew(static_cast<int>(first.width), static_cast<int>(first.height), &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  // The frames get timestamps 0 and 100 ms. Each picture is imported, added and freed before the
  // next.
  for (const RgbaImage* frame : {&first, &second}) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = static_cast<int>(frame->width);
    picture.height = static_cast<int>(frame->height);
    WebPPictureImportRGBA(&picture, frame->pixels.data(), static_cast<int>(frame->width * 4));
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  // A null frame at the final timestamp ends the animation and gives the last frame its 100 ms
  // duration.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("animated webp encoding failed");
  ByteVec out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

ByteVec bmp24(const RgbaImage& image) {
  // Each BMP row is padded to a multiple of 4 bytes. A width of 5 gives 15 data bytes and a stride
  // of 16, so one zero byte of padding is added per row.
  const std::uint32_t stride = (image.width * 3 + 3) / 4 * 4;
  ByteVec out{'B', 'M'};
  // The file size is the 14-byte file header, the 40-byte DIB header and the padded rows. The
  // pixel data begins right after both headers, at offset 54.
  le32(out, 14 + 40 + stride * image.height);
  le32(out, 0);
  le32(out, 14 + 40);
  dib_header(out, image, image.height, 24, 0);
  for (std::uint32_t row = image.height; row-- > 0;) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto p = pixel_at(image, x, row);
      out.insert(out.end(), {p.b, p.g, p.r});
    }
    for (std::uint32_t pad = image.width * 3; pad < stride; ++pad) out.push_back(0);
  }
  return out;
}

ByteVec bmp32_bitfields(const RgbaImage& image) {
  ByteVec out{'B', 'M'};
  // The 16 bytes after the DIB header hold the four channel masks, so pixel data begins at offset
  // 70. The rows need no padding because 4-byte pixels always fill whole words.
  le32(out, 14 + 40 + 16 + image.width * image.height * 4);
  le32(out, 0);
  le32(out, 14 + 40 + 16);
  dib_header(out, image, image.height, 32, 6);  // BI_ALPHABITFIELDS
  // The masks are red, green, blue and alpha. Read as little-endian 32-bit words, they match the
  // B, G, R, A byte order that bgra_rows writes.
  le32(out, 0x00FF0000);
  le32(out, 0x0000FF00);
  le32(out, 0x000000FF);
  le32(out, 0xFF000000);
  bgra_rows(out, image);
  return out;
}

ByteVec ico_dib32(const RgbaImage& image) {
  ByteVec dib;
  dib_header(dib, image, image.height * 2, 32, 0);
  bgra_rows(dib, image);
  // The 1-bit AND mask rows are padded to 32 bits. A width of 48 gives 2 words, or 8 bytes, per
  // row. The mask is all zero, which leaves alpha alone to decide transparency.
  const std::uint32_t mask_stride = (image.width + 31) / 32 * 4;
  dib.insert(dib.end(), std::size_t{mask_stride} * image.height, 0);
  ByteVec out;
  // ICONDIR: reserved 0, type 1, and one image. The 16-byte entry that follows makes the image
  // data start at offset 22.
  le16(out, 0);
  le16(out, 1);
  le16(out, 1);
  // The entry's width and height are single bytes, so the cast keeps only the low 8 bits.
  out.push_back(static_cast<std::uint8_t>(image.width));
  out.push_back(static_cast<std::uint8_t>(image.height));
  out.push_back(0);
  out.push_back(0);
  le16(out, 1);
  le16(out, 32);
  le32(out, static_cast<std::uint32_t>(dib.size()));
  le32(out, 22);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

ByteVec ico_png(const RgbaImage& image) {
  // Same directory and entry as ico_dib32, but the image data is a complete PNG file instead of a
  // DIB.
  ByteVec data = png(image);
  ByteVec out;
  le16(out, 0);
  le16(out, 1);
  le16(out, 1);
  out.push_back(static_cast<std::uint8_t>(image.width));
  out.push_back(static_cast<std::uint8_t>(image.height));
  out.push_back(0);
  out.push_back(0);
  le16(out, 1);
  le16(out, 32);
  le32(out, static_cast<std::uint32_t>(data.size()));
  le32(out, 22);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

ByteVec bytes_of(const std::string& text) { return ByteVec(text.begin(), text.end()); }

Rect opaque_bounds(const RgbaImage& image) {
  // The bounds start inverted, with x1 and y1 exclusive. For a single visible pixel at (3, 5), the
  // result is {3, 5, 1, 1}.
  std::uint32_t x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (pixel_at(image, x, y).a == 0) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  // If x1 is still 0, no pixel had non-zero alpha, and the all-zero Rect is returned.
  if (x1 == 0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace velmora::fixtures
