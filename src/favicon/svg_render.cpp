// SVG icons through librsvg and cairo. librsvg is loaded the first time an
// SVG is drawn, not with the program: only a site's SVG icon needs it, and a
// library linked in costs every start its loading and relocations.
#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "favicon/decoders.h"
#include "util/log.h"

namespace velmora {

namespace {

// The librsvg functions used here, looked up once.
struct Rsvg {
  decltype(&rsvg_handle_new_from_stream_sync) new_from_stream_sync = nullptr;
  decltype(&rsvg_handle_set_dpi) set_dpi = nullptr;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) get_intrinsic_size_in_pixels = nullptr;
  decltype(&rsvg_handle_get_intrinsic_dimensions) get_intrinsic_dimensions = nullptr;
  decltype(&rsvg_handle_render_document) render_document = nullptr;
};

constexpr const char* rsvg_library = "librsvg-2.so.2";

std::optional<Rsvg> load_rsvg() {
  void* library = ::dlopen(rsvg_library, RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
  if (!library) {
    const char* why = ::dlerror();
    log::main()->error("icônes SVG : {} ne se charge pas ({}) ; les icônes SVG des sites ne s'affichent pas",
                       rsvg_library, why ? why : "?");
    return std::nullopt;
  }
  Rsvg rsvg;
  bool complete = true;
  auto find = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
    if (!slot) {
      log::main()->error("icônes SVG : {} n'a pas la fonction {}", rsvg_library, name);
      complete = false;
    }
  };
  find(rsvg.new_from_stream_sync, "rsvg_handle_new_from_stream_sync");
  find(rsvg.set_dpi, "rsvg_handle_set_dpi");
  find(rsvg.get_intrinsic_size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels");
  find(rsvg.get_intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions");
  find(rsvg.render_document, "rsvg_handle_render_document");
  if (!complete) return std::nullopt;
  return rsvg;
}

// Loaded on first use, from whichever thread draws first; a failure is
// logged once and every later drawing refused.
const Rsvg* librsvg() {
  static const std::optional<Rsvg> loaded = load_rsvg();
  return loaded ? &*loaded : nullptr;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The drawing's size in CSS pixels: its width and height when both are
// absolute, else its viewBox, else the 100 x 100 that SVG renderers default to.
std::pair<double, double> drawing_size(const Rsvg& rsvg, RsvgHandle* handle) {
  double w = 0, h = 0;
  if (rsvg.get_intrinsic_size_in_pixels(handle, &w, &h)) return {w, h};
  gboolean has_viewbox = FALSE;
  RsvgRectangle viewbox{};
  rsvg.get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
  if (has_viewbox) return {viewbox.width, viewbox.height};
  return {100, 100};
}

}  // namespace

bool sniff_svg(ImageBytes bytes) {
  std::string head(bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 512)));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return head.find("<svg") != std::string::npos || head.find("<?xml") != std::string::npos;
}

std::optional<RgbaImage> render_svg_icon(ImageBytes bytes) { return render_svg(bytes, 128); }

std::optional<RgbaImage> render_svg(ImageBytes bytes, unsigned size) {
  if (size == 0 || size > 4096) return std::nullopt;
  const Rsvg* lib = librsvg();
  if (!lib) return std::nullopt;
  const int canvas = static_cast<int>(size);
  // No base file: librsvg then refuses every external reference (only data: URLs load).
  std::unique_ptr<GInputStream, GObjectUnref> stream(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      lib->new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) {
    g_clear_error(&error);
    return std::nullopt;
  }
  lib->set_dpi(handle.get(), 96);
  const auto [w, h] = drawing_size(*lib, handle.get());
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return std::nullopt;
  const double s = canvas / std::max(w, h);
  if (!std::isfinite(s) || s <= 0) return std::nullopt;

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, canvas, canvas));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
    cairo_translate(cr.get(), (canvas - w * s) / 2, (canvas - h * s) / 2);
    cairo_scale(cr.get(), s, s);
    const RsvgRectangle viewport{0, 0, w, h};
    if (!lib->render_document(handle.get(), cr.get(), &viewport, &error)) {
      g_clear_error(&error);
      return std::nullopt;
    }
  }
  cairo_surface_flush(surface.get());

  // Cairo's ARGB32 is premultiplied, one native-endian word per pixel.
  RgbaImage out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < canvas; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < canvas; ++x) {
      const std::uint32_t p = row[x];
      const unsigned a = p >> 24;
      std::uint8_t* px = &out.pixels[(static_cast<std::size_t>(y) * canvas + x) * 4];
      if (a == 0) continue;
      const unsigned channels[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::min(255u, (channels[c] * 255 + a / 2) / a));
      px[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

}  // namespace velmora
