#include "app/voice.h"

#include "util/json.h"
#include "velmora/config.h"

#include <algorithm>

namespace velmora::app {

namespace {

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

std::string voice_config_json(const Settings& settings) {
  const auto& v = settings.voix;
  Json config;  // sorted keys: assets, filtre, micro, niveau
  config["assets"] = std::string(config::dist_url) + "/voix";
  config["filtre"] = (v.filtre == "nvidia" || v.filtre == "deepfilter") ? v.filtre : std::string("aucun");
  config["micro"] = first_chars(v.micro, 200);
  config["niveau"] = std::min<std::uint32_t>(v.niveau, 100);
  return dump_compact(config);
}

std::string voice_init_script(const Settings& settings, std::string_view noise_filter_script) {
  std::string script = "window.__VELMORA_VOIX__ = " + voice_config_json(settings) + ";\n";
  script += noise_filter_script;
  return script;
}

std::string voice_push_script(const Settings& settings) {
  return "window.__velmoraVoix && window.__velmoraVoix.config(" + voice_config_json(settings) + ")";
}

}  // namespace velmora::app
