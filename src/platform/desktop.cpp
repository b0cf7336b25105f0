#include "platform/desktop.h"

#include "util/text.h"
#include "util/url.h"

namespace velmora::platform {

bool is_local_address(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme() != local_scheme) return false;
  auto host = parsed->host();
  return host && ascii_lower(*host) == local_host && !parsed->port() && parsed->username().empty() &&
         parsed->password().empty();
}

bool may_open_in_new_window(std::string_view url) {
  if (url.empty()) return true;
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();
  return scheme == "http" || scheme == "https" || (scheme == "about" && parsed->path() == "blank");
}

}  // namespace velmora::platform
