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

struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

void png_read_input(png_structp png, png_bytep out, std::size_t size) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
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

bool png_read_pixels(png_structp png, std::uint8_t* pixels, png_uint_32 width, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + std::size_t{y} * width * 4, nullptr);
  }
  return true;
}

}  // namespace

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 8 || !std::equal(std::begin(signature), std::end(signature), bytes.begin()) ||
      !chunk_lengths_fit(bytes)) {
    return std::nullopt;
  }
  PngReader reader;
  if (reader.info == nullptr) return std::nullopt;
  PngInput input{bytes};
  int passes = 1;
  if (!png_read_header(reader.png, reader.info, &input, &passes)) return std::nullopt;
  const png_uint_32 width = png_get_image_width(reader.png, reader.info);
  const png_uint_32 height = png_get_image_height(reader.png, reader.info);
  if (png_get_bit_depth(reader.png, reader.info) != 8 || png_get_channels(reader.png, reader.info) != 4 ||
      !fits_decode_limit(width, height)) {
    return std::nullopt;
  }
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  if (!png_read_pixels(reader.png, out.pixels.data(), width, height, passes)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::nullopt;
  }
  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.width;
  desc.height = image.height;
  desc.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&desc, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace velmora
