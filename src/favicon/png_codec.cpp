#include "favicon/png_codec.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// Widest and tallest PNG read: bounds libpng's own row buffers (8 bytes a
// pixel at 16-bit RGBA) within the working reserve.
constexpr png_uint_32 png_side_max = 1'000'000;
// Ancillary chunks kept at most (text, unknown): none is used.
constexpr png_uint_32 png_chunk_cache_max = 32;

// Known ancillary chunks that nothing here uses: skipped unread, like unknown ones.
constexpr png_byte png_ignored_chunks[] =
    "bKGD\0cHRM\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0tEXt\0tIME\0zTXt";

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// No chunk claims more bytes than follow it: libpng allocates (and zeroes)
// what a chunk's length field says before finding the data missing.
bool chunk_lengths_fit(std::span<const std::uint8_t> bytes) {
  std::size_t at = 8;
  while (bytes.size() - at >= 8) {
    const std::uint32_t length = be32(bytes, at);
    if (length > bytes.size() - at - 8 || bytes.size() - at - 8 - length < 4) return false;
    if (std::equal(bytes.begin() + at + 4, bytes.begin() + at + 8, "IEND")) return true;
    at += 12 + std::size_t{length};
  }
  return true;  // libpng reports a file cut short
}

// What libpng may still read once every row is in: a valid file's end of
// the compressed stream, its checksum and the chunk's CRC fit easily.
constexpr std::size_t png_tail_max = 1024;

struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  png_uint_32 rows = 0;  // the image's height once its rows are being read
  std::size_t rows_done_at = 0;
  bool rows_done = false;
  bool stopped = false;  // by the read below, the rows being complete
};

// After the last row libpng inflates whatever is left of the image data to
// check that it ends: up to 2 GiB from a 2 MiB file. Past a short tail the
// read stops there and the image is taken as it is; within the tail, a bad
// CRC or a cut still fails as before.
void png_read_input(png_structp png, png_bytep out, std::size_t size) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->rows != 0 && !input->rows_done &&
      (png_get_current_pass_number(png) >= 7 || png_get_current_row_number(png) >= input->rows)) {
    input->rows_done = true;
    input->rows_done_at = input->pos;
  }
  if (input->rows_done && input->pos + size - input->rows_done_at > png_tail_max) {
    input->stopped = true;
    png_error(png, "rows complete");
  }
  if (size > input->bytes.size() - input->pos) png_error(png, "truncated");
  std::memcpy(out, input->bytes.data() + input->pos, size);
  input->pos += size;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

struct PngReader {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Only C objects live in the next two frames, so libpng's errors may longjmp
// back into them.

// Reads the header and sets the conversion to 8-bit RGBA in sRGB: gamma is
// converted only when a gAMA chunk says so without an sRGB chunk; untagged
// samples, 16-bit ones included, are sRGB already.
bool png_read_header(png_structp png, png_infop info, PngInput* input, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, input, png_read_input);
  png_set_user_limits(png, png_side_max, png_side_max);
  png_set_chunk_malloc_max(png, input->bytes.size());
  png_set_chunk_cache_max(png, png_chunk_cache_max);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, png_ignored_chunks, sizeof png_ignored_chunks / 5);
  png_read_info(png, info);
  const int colour = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_fixed_point file_gamma = 0;
  if (!png_get_valid(png, info, PNG_INFO_sRGB) && png_get_gAMA_fixed(png, info, &file_gamma) && file_gamma > 0) {
    png_set_gamma_fixed(png, PNG_DEFAULT_sRGB, file_gamma);
  }
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool png_read_pixels(png_structp png, PngInput* input, std::uint8_t* pixels, png_uint_32 width, png_uint_32 height,
                     int passes) {
  input->rows = height;
  if (setjmp(png_jmpbuf(png))) return input->stopped;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + std::size_t{y} * width * 4, nullptr);
  }
  return true;
}

std::optional<RgbaImage> read_png(PngInput& input) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::span<const std::uint8_t> bytes = input.bytes;
  if (bytes.size() < 8 || !std::equal(std::begin(signature), std::end(signature), bytes.begin()) ||
      !chunk_lengths_fit(bytes)) {
    return std::nullopt;
  }
  PngReader reader;
  if (reader.info == nullptr) return std::nullopt;
  int passes = 1;
  if (!png_read_header(reader.png, reader.info, &input, &passes)) return std::nullopt;
  const png_uint_32 width = png_get_image_width(reader.png, reader.info);
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  if (png_get_bit_depth(reader.png, reader.info) != 8 || png_get_channels(reader.png, reader.info) != 4 ||
      !fits_decode_limit(width, height)) {
    return std::nullopt;
  }
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!png_read_pixels(reader.png, &input, out.pixels.data(), width, height, passes)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, DecodeWork* work) {
  PngInput input{bytes};
  std::optional<RgbaImage> image = read_png(input);
  if (work != nullptr) work->bytes_read = input.pos;
  return image;
}

namespace {

// Into room reserved up front for the largest possible result: nothing is
// allocated (nor thrown) under libpng.
void png_write_output(png_structp png, png_bytep data, std::size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  if (size > out->capacity() - out->size()) png_error(png, "over the bound");
  out->insert(out->end(), data, data + size);
}

void png_flush_nothing(png_structp) {}

// Encoding settings, fixed so that the same pixels give the same bytes. Paeth
// on every row instead of libpng's trial of all five filters per row, zlib
// level 4 instead of 6 and a 4 KiB hash table instead of 64 KiB (less memory
// to allocate and clear for each icon): less than half the encoding time, for
// files some 10 % larger (a 128 x 128 icon: 3 to 15 KB).
constexpr int png_deflate_level = 4;
constexpr int png_deflate_mem_level = 4;

struct PngWriter {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Only C objects live in this frame, so libpng's errors may longjmp back into
// it. One pass through the row API (png_image_write_to_memory costs several
// times as much for the same bytes).
bool png_write_rows(png_structp png, png_infop info, std::vector<std::uint8_t>* out, const RgbaImage& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_write_output, png_flush_nothing);
  png_set_compression_level(png, png_deflate_level);
  png_set_compression_mem_level(png, png_deflate_mem_level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);  // tagged as before; the samples are sRGB
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  PngWriter writer;
  if (writer.info == nullptr) return std::nullopt;
  png_image bound{};
  bound.width = image.width;
  bound.height = image.height;
  bound.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out;
  out.reserve(PNG_IMAGE_PNG_SIZE_MAX(bound));
  if (!png_write_rows(writer.png, writer.info, &out, image)) return std::nullopt;
  return out;
}

}  // namespace velmora
