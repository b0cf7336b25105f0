// Our BMP and ICO readers and the PNG reader (its own chunk checks before
// libpng) on arbitrary bytes: a decoded image always holds exactly
// width x height RGBA pixels within the decoding limit.
#include "favicon/decoders.h"
#include "favicon/png_codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora::ImageBytes bytes(data, size);
  for (auto decode : {&velmora::decode_bmp, &velmora::decode_ico, &velmora::decode_png}) {
    auto image = decode(bytes);
    if (!image) continue;
    if (!velmora::fits_decode_limit(image->width, image->height) ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
      std::abort();
    }
  }
  return 0;
}
