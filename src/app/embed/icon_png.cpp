// Build-time tool: writes the program's icon (draw_brand_icon: the page's
// brand mark) as a PNG of SIZE pixels square: the hicolor theme's icons of
// the installed program, and the one compiled in for the window and the tray.
//   velmora-icon-png SIZE OUTPUT
#include "app/embed/brand_icon.h"
#include "favicon/png_codec.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage : velmora-icon-png TAILLE SORTIE\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "taille invalide : %s\n", argv[1]);
    return 2;
  }
  auto drawn = velmora::app::draw_brand_icon(static_cast<unsigned>(size));
  if (!drawn) {
    std::fprintf(stderr, "icône impossible à dessiner\n");
    return 1;
  }
  auto png = velmora::encode_png(*drawn);
  if (!png) {
    std::fprintf(stderr, "encodage PNG impossible\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return out ? 0 : 1;
}
