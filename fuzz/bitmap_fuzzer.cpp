// Our BMP and ICO readers and the PNG reader (its own chunk checks before
// libpng) on arbitrary bytes: a decoded image always holds exactly
// width x height RGBA pixels within the decoding limit.
#include "favicon/decoders.h"
#include "favicon/png_codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora::ImageBytes bytes(data, size);
  for (auto image : {velmora::decode_bmp(bytes), velmora::decode_ico(bytes), velmora::decode_png(bytes)}) {
    if (!image) continue;
    if (!velmora::fits_decode_limit(image->width, image->height) ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
      std::abort();
    }
  }
  return 0;
}
