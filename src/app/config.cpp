#include "app/config.h"

#include "app/bridge.h"
#include "velmora/config.h"

#include <cmath>
#include <vector>

namespace velmora::app {

std::string app_id() {
  std::string_view domain = config::platform_domain;
  std::vector<std::string_view> labels;
  while (!domain.empty()) {
    auto dot = domain.find('.');
    labels.push_back(domain.substr(0, dot));
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  std::string id;
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    id += *it;
    id += '.';
  }
  return id + "launcher";
}

platform::WindowOptions main_window_options() {
  platform::WindowOptions w;
  w.label = std::string(main_label);
  w.title = std::string(product_name);
  w.url = std::string(platform::local_origin) + "/index.html";
  w.width = 1100;
  w.height = 720;
  w.min_width = 760;
  w.min_height = 520;
  w.visible = false;
  w.centered = true;
  w.zoom_enabled = false;
  w.local_page = true;
  w.init_script = std::string(bridge_script());
  w.icon = app_icon(64);
  return w;
}

std::string content_security_policy() {
  // No blob: scripts (a blob worker would run any text); no plugins, frames,
  // base change or form posts, none of which the page uses.
  return std::string(
             "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' https: data:; "
             "style-src 'self' 'unsafe-inline'; media-src 'self' blob: mediastream:; connect-src 'self' ") +
         config::dist_url + "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

OrderedJson updater_config() {
  OrderedJson c;
  c["endpoints"] = OrderedJson::array({std::string(config::dist_url) + "/latest.json"});
  c["pubkey"] = config::update_pubkey;
  c["windows"] = {{"installMode", "passive"}};
  return c;
}

platform::RgbaImage app_icon(unsigned size) {
  // A violet disc with a lighter "V": enough to tell the program apart until
  // the artwork is compiled in.
  platform::RgbaImage img{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0)};
  const double c = (size - 1) / 2.0, r = size / 2.0 - 1;
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      double dx = x - c, dy = y - c;
      double d = std::sqrt(dx * dx + dy * dy);
      if (d > r) continue;
      auto* p = &img.pixels[(std::size_t(y) * size + x) * 4];
      double u = double(x) / size, v = double(y) / size;
      bool stroke =
          v > 0.25 && v < 0.78 &&
          (std::abs(u - (0.28 + (v - 0.25) * 0.42)) < 0.07 || std::abs(u - (0.72 - (v - 0.25) * 0.42)) < 0.07);
      p[0] = stroke ? 0xf2 : 0x6d;
      p[1] = stroke ? 0xee : 0x4a;
      p[2] = stroke ? 0xff : 0xd6;
      p[3] = std::uint8_t(std::min(1.0, r - d + 0.5) * 255);
    }
  }
  return img;
}

}  // namespace velmora::app
