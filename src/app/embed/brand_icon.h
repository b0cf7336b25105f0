// The program's icon drawn from the brand mark of the built-in page
// (page/src/logo.svg, compiled in), over a disc of the page's background so
// that its thin strokes stay readable on a light panel or menu as on a dark
// one. Drawn at build time only (velmora-icon-png): the program shows the
// PNGs made from it.
#pragma once

#include "favicon/rgba_image.h"

#include <optional>

namespace velmora::app {

// The icon at `size` pixels square; none if the mark does not draw.
[[nodiscard]] std::optional<RgbaImage> draw_brand_icon(unsigned size);

}  // namespace velmora::app
