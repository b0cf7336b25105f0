// The program's icon: the brand mark of the built-in page (page/src/logo.svg,
// compiled in), over a disc of the page's background so that its thin strokes
// stay readable on a light panel or menu as on a dark one.
#include "app/config.h"
#include "favicon/decoders.h"
#include "util/log.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::app {

// The bytes of page/src/logo.svg (generated at build time).
std::string_view brand_mark_svg();

namespace {

// Under the mark's outer ring (radius 16, 1 wide) in its 34 × 34 box: the page's --bg.
constexpr std::string_view backdrop = R"(<circle cx="17" cy="17" r="16.5" fill="#0b0e0d"/>)";

}  // namespace

platform::RgbaImage app_icon(unsigned size) {
  std::string svg(brand_mark_svg());
  const auto tag = svg.find("<svg");
  const auto tag_end = tag == std::string::npos ? tag : svg.find('>', tag);
  if (tag_end == std::string::npos) {
    log::main()->error("icône : pas d'élément svg dans la marque");
    return {};
  }
  svg.insert(tag_end + 1, backdrop);  // drawn first, under the mark
  auto drawn = render_svg({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()}, size);
  if (!drawn) {
    log::main()->error("icône : la marque ne se dessine pas à {} px", size);
    return {};
  }
  return {drawn->width, drawn->height, std::move(drawn->pixels)};
}

}  // namespace velmora::app
