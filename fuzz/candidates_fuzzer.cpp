// The textual icon scan and the manifest reader on arbitrary bytes: every
// candidate they return must be an http(s) address.
#include "favicon/candidates.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto base = velmora::Url::parse("https://example.com/app/index.html");
  auto check = [](const std::vector<velmora::IconCandidate>& list) {
    for (const auto& c : list) {
      if (c.url.scheme() != "http" && c.url.scheme() != "https") std::abort();
    }
  };
  check(velmora::link_icon_candidates(text, *base));
  check(velmora::manifest_icon_candidates(text, *base));
  if (auto m = velmora::manifest_link(text, *base); m && m->scheme() != "http" && m->scheme() != "https") std::abort();
  (void)velmora::html_attribute(text, "href");
  (void)velmora::parse_icon_size(text);
  return 0;
}
