// Our BMP and ICO readers on arbitrary bytes: a decoded image always holds
// exactly width x height RGBA pixels within the decoding limit.
#include "favicon/decoders.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmora::ImageBytes bytes(data, size);
  for (auto decode : {&velmora::decode_bmp, &velmora::decode_ico}) {
    auto image = decode(bytes);
    if (!image) continue;
    if (!velmora::fits_decode_limit(image->width, image->height) ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
      std::abort();
    }
  }
  return 0;
}
