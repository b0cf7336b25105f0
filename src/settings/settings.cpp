#include "settings/settings.h"

#include "util/text.h"
#include "velmora/config.h"

namespace velmora {

std::string builtin_hub_url() { return config::builtin_hub_url; }

std::string normalize_hub_url(std::string_view text) {
  auto t = trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.starts_with("https://")) return std::string(t);
  return builtin_hub_url();
}

// Placeholders until the strict reader and the writers land.
Settings load_settings(const std::filesystem::path&) { return Settings{}; }
Status save_settings(const std::filesystem::path&, const Settings&) { return {}; }

}  // namespace velmora
