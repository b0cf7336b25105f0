// JPEG (libjpeg-turbo), GIF (giflib) and WebP (libwebp) decoding, and the
// signature sniffing that picks a decoder.
#include "favicon/decoders.h"
#include "favicon/png_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jerror.h>  // the warning codes
#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace velmora {

namespace {

bool starts_with(ImageBytes bytes, std::initializer_list<std::uint8_t> signature) {
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin());
}

// ---- JPEG --------------------------------------------------------------

// Scans a JPEG may have, as libjpeg-turbo's own tools allow: each scan costs a
// pass over the whole image's coefficients, and libjpeg takes any number, so a
// repeated last scan would otherwise buy minutes of work with a few bytes each.
// Ordinary progressive files have about ten.
constexpr int jpeg_scan_max = 100;
// And the scans' passes over the image in all, counted in pixels: a large
// image gets fewer scans (8000 x 8000: eight), a small one the full hundred.
constexpr std::uint64_t jpeg_scan_work_budget = 1ull << 29;

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

struct JpegProgress {
  jpeg_progress_mgr manager;
  int scans = 0;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_silent(j_common_ptr) {}

// Warnings on damaged data are kept quiet and the decoding goes on, as
// browsers do, except a progression whose scans contradict one another:
// that is a scan repeated to make the decoder redo its work.
void jpeg_warn(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_BOGUS_PROGRESSION) jpeg_fail(info);
}

// Called before each piece of input libjpeg takes in, so a scan past the
// limit is refused before its data is decoded.
void jpeg_count_scans(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  reinterpret_cast<JpegProgress*>(info->progress)->scans = info->input_scan_number;
  const std::uint64_t scans = static_cast<std::uint64_t>(std::max(info->input_scan_number, 0));
  if (scans > jpeg_scan_max || scans * info->image_width * info->image_height > jpeg_scan_work_budget) {
    jpeg_fail(common);
  }
}

// The orientation (1 to 8) that an APP1 "Exif" segment gives its image; 1
// when there is none or it cannot be read.
int exif_orientation(ImageBytes app1) {
  static constexpr std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < 14 || !std::equal(std::begin(exif), std::end(exif), app1.begin())) return 1;
  const ImageBytes tiff = app1.subspan(6);
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) { return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1]; };
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(u16(little ? at + 2 : at)) << 16) | std::uint32_t(u16(little ? at : at + 2));
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = ifd + 2 + i * 12;
    if (at + 12 > tiff.size()) return 1;
    if (u16(at) != 0x0112) continue;
    const int value = u16(at + 2) == 3 ? u16(at + 8) : 1;  // SHORT, stored in the entry itself
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

// The image as it is meant to be seen: `orientation` says how the stored rows
// are turned or mirrored (5 to 8 swap width and height).
RgbaImage oriented(const RgbaImage& stored, int orientation) {
  const std::size_t w = stored.width, h = stored.height;
  const bool swapped = orientation >= 5;
  RgbaImage out{swapped ? stored.height : stored.width, swapped ? stored.width : stored.height,
                std::vector<std::uint8_t>(stored.pixels.size())};
  for (std::size_t dy = 0; dy < out.height; ++dy) {
    for (std::size_t dx = 0; dx < out.width; ++dx) {
      std::size_t sx = dx, sy = dy;
      switch (orientation) {
        case 2: sx = w - 1 - dx; break;
        case 3: sx = w - 1 - dx, sy = h - 1 - dy; break;
        case 4: sy = h - 1 - dy; break;
        case 5: sx = dy, sy = dx; break;
        case 6: sx = dy, sy = h - 1 - dx; break;
        case 7: sx = w - 1 - dy, sy = h - 1 - dx; break;
        case 8: sx = w - 1 - dy, sy = dx; break;
        default: break;
      }
      std::memcpy(&out.pixels[(dy * out.width + dx) * 4], &stored.pixels[(sy * w + sx) * 4], 4);
    }
  }
  return out;
}

// Only C objects live in this frame, so the error handler may longjmp back into it.
bool jpeg_decode_into(ImageBytes bytes, RgbaImage& out, int& orientation, JpegProgress& progress) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_warn;
  error.manager.output_message = jpeg_silent;
  jpeg_create_decompress(&info);
  progress.manager.progress_monitor = jpeg_count_scans;
  info.progress = &progress.manager;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.mem->max_memory_to_use = static_cast<long>(decode_bitmap_budget);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1) continue;
    orientation = exif_orientation(ImageBytes(marker->data, marker->data_length));
    if (orientation != 1) break;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(&info);
  // Turning the image needs a second bitmap.
  if (!fits_decode_limit(info.output_width, info.output_height, orientation == 1 ? 4 : 8)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // What libjpeg may hold beside the bitmap (a progressive file's coefficients);
  // without a backing store it fails rather than go over.
  info.mem->max_memory_to_use =
      static_cast<long>(decode_bitmap_budget - std::uint64_t{info.output_width} * info.output_height * 4);
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out.pixels[std::size_t{info.output_scanline} * out.width * 4];
    jpeg_read_scanlines(&info, &row, 1);
  }
  if (cmyk) {
    // Adobe writes CMYK inverted; others store ink amounts.
    const bool inverted = info.saw_Adobe_marker;
    for (std::size_t p = 0; p < std::size_t{out.width} * out.height; ++p) {
      std::uint8_t* px = &out.pixels[p * 4];
      unsigned k = inverted ? px[3] : 255u - px[3];
      for (int c = 0; c < 3; ++c) {
        unsigned ink = inverted ? px[c] : 255u - px[c];
        px[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
      }
      px[3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- GIF ---------------------------------------------------------------

struct GifSource {
  ImageBytes bytes;
  std::size_t pos = 0;
  DecodeWork* work = nullptr;
};

int gif_read(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), source->bytes.size() - source->pos);
  std::memcpy(buffer, source->bytes.data() + source->pos, n);
  source->pos += n;
  if (source->work != nullptr) source->work->bytes_read += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::optional<RgbaImage> gif_first_frame(GifFileType* gif) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::nullopt;
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 0x01) ? block[4] : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
      return std::nullopt;
    }
    // The logical screen is the canvas; a header without one takes the frame's extent.
    std::uint32_t width = gif->SWidth > 0 ? gif->SWidth : static_cast<std::uint32_t>(frame.Left + frame.Width);
    std::uint32_t height = gif->SHeight > 0 ? gif->SHeight : static_cast<std::uint32_t>(frame.Top + frame.Height);
    if (!fits_decode_limit(width, height)) return std::nullopt;
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // Rows are decoded in order, so those below the canvas are never read,
    // unless interlaced: the passes each run down the whole frame. The rows
    // that must be decoded, each as wide as the frame (off the canvas or not),
    // stay within the pixels a bitmap may have.
    const std::uint32_t visible_rows =
        frame.Top >= 0 && static_cast<std::uint32_t>(frame.Top) < height
            ? std::min<std::uint32_t>(static_cast<std::uint32_t>(frame.Height), height - frame.Top)
            : 0;
    if (visible_rows == 0 || static_cast<std::uint32_t>(frame.Left) >= width) return out;
    const int rows_read = frame.Interlace ? frame.Height : static_cast<int>(visible_rows);
    if (!fits_decode_limit(static_cast<std::uint64_t>(frame.Width), static_cast<std::uint64_t>(rows_read))) {
      return std::nullopt;
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto put_row = [&](int y) {
      const std::int64_t row = std::int64_t{frame.Top} + y;
      if (row >= height) return;
      for (int x = 0; x < frame.Width; ++x) {
        const std::int64_t col = std::int64_t{frame.Left} + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (col >= width || index == transparent || index >= colours->ColorCount) continue;
        std::uint8_t* px = &out.pixels[(static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col)) * 4];
        px[0] = colours->Colors[index].Red;
        px[1] = colours->Colors[index].Green;
        px[2] = colours->Colors[index].Blue;
        px[3] = 255;
      }
    };
    if (frame.Interlace) {
      static constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = offsets[pass]; y < frame.Height; y += steps[pass]) {
          if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
          put_row(y);
        }
      }
    } else {
      for (int y = 0; y < rows_read; ++y) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
        put_row(y);
      }
    }
    return out;
  }
}

}  // namespace

std::optional<RgbaImage> decode_jpeg(ImageBytes bytes, DecodeWork* work) {
  RgbaImage out;
  int orientation = 1;
  JpegProgress progress{};
  const bool decoded = jpeg_decode_into(bytes, out, orientation, progress);
  if (work != nullptr) work->scans = static_cast<std::uint32_t>(progress.scans);
  if (!decoded) return std::nullopt;
  if (orientation != 1) out = oriented(out, orientation);
  return out;
}

std::optional<RgbaImage> decode_gif(ImageBytes bytes, DecodeWork* work) {
  GifSource source{bytes, 0, work};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &error));
  if (!gif) return std::nullopt;
  return gif_first_frame(gif.get());
}

std::optional<RgbaImage> decode_webp(ImageBytes bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  // libwebp keeps a full-size buffer of its own beside ours (a lossless
  // image's pixels, an alpha plane); an animation's decoder keeps two canvases
  // and a frame.
  if (!fits_decode_limit(static_cast<std::uint64_t>(std::max(features.width, 0)),
                         static_cast<std::uint64_t>(std::max(features.height, 0)), features.has_animation ? 16 : 8)) {
    return std::nullopt;
  }
  RgbaImage out{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), {}};
  const std::size_t size = std::size_t{out.width} * out.height * 4;
  if (!features.has_animation) {
    out.pixels.resize(size);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), size, static_cast<int>(out.width * 4))) {
      return std::nullopt;
    }
    return out;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                             &WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != out.width ||
      info.canvas_height != out.height) {
    return std::nullopt;
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || frame == nullptr) return std::nullopt;
  out.pixels.assign(frame, frame + size);
  return out;
}

std::optional<RgbaImage> decode_bitmap(ImageBytes bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return decode_png(bytes);
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes);
  if (starts_with(bytes, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(bytes, {'G', 'I', 'F', '8', '9', 'a'})) {
    return decode_gif(bytes);
  }
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return decode_webp(bytes);
  }
  if (starts_with(bytes, {'B', 'M'})) return decode_bmp(bytes);
  if (starts_with(bytes, {0x00, 0x00, 0x01, 0x00})) return decode_ico(bytes);
  return std::nullopt;
}

}  // namespace velmora
