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

}  // namespace velmora::platform
