/*
 * Builds the compiled-in configuration from config constants. It covers the reverse-domain app id,
 * the main window's options with the bridge script as init script, the page's content-security
 * policy with the distribution URL allowed for connections, and the updater's endpoint, key and
 * Windows install mode.
 */
#include "app/config.h"

#include "app/bridge.h"
#include "velmora/config.h"

#include <vector>

namespace velmora::app {

// Splits the domain on dots and joins the labels in reverse, each followed by a dot. For example,
// "example.org" gives labels "example" and "org", so the result is "org.example.launcher"; an
// empty domain gives just "launcher".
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
  w.icon = app_icon();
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
  // The single endpoint is the distribution URL plus "/latest.json".
  c["endpoints"] = OrderedJson::array({std::string(config::dist_url) + "/latest.json"});
  c["pubkey"] = config::update_pubkey;
  c["windows"] = {{"installMode", "passive"}};
  return c;
}

}  // namespace velmora::app
