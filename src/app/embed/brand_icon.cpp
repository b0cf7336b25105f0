#include "app/embed/brand_icon.h"

#include "favicon/decoders.h"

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

std::optional<RgbaImage> draw_brand_icon(unsigned size) {
  std::string svg(brand_mark_svg());
  const auto tag = svg.find("<svg");
  const auto tag_end = tag == std::string::npos ? tag : svg.find('>', tag);
  if (tag_end == std::string::npos) return std::nullopt;
  svg.insert(tag_end + 1, backdrop);  // drawn first, under the mark
  return render_svg({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()}, size);
}

}  // namespace velmora::app
