// Parses arbitrary text as a URL, alone and against a base; a URL that parses
// must serialise to ASCII and parse again to the same text.
#include "util/url.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = velmora::Url::parse("https://user:pw@example.com:8443/dir/page?q#f");
  for (const velmora::Url* b : {static_cast<const velmora::Url*>(nullptr), &*base}) {
    auto url = velmora::Url::parse(input, b);
    if (!url) continue;
    for (unsigned char c : url->href()) {
      if (c >= 0x80) std::abort();
    }
    auto again = velmora::Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
    (void)url->origin();
  }
  return 0;
}
