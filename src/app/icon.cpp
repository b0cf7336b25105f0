// The program's icon: the brand mark of the built-in page, drawn at build time
// (app/embed/brand_icon.h) and compiled in as a PNG, so that showing it needs
// only the PNG decoder and never loads the SVG renderer.
#include "app/config.h"
#include "favicon/png_codec.h"
#include "util/log.h"

#include <cstdint>
#include <string_view>

namespace velmora::app {

// The bytes of the 64-pixel PNG (generated at build time).
std::string_view brand_icon_png();

platform::RgbaImage app_icon() {
  const auto png = brand_icon_png();
  auto decoded = decode_png({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  if (!decoded) {
    log::main()->error("icône : le PNG de la marque ne se lit pas");
    return {};
  }
  return {decoded->width, decoded->height, std::move(decoded->pixels)};
}

}  // namespace velmora::app
