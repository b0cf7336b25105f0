// Icon candidates of a site: the icon links of its page and the icons of its
// web manifest, each scored for use as a 128 x 128 application icon. A textual
// scan, not an HTML parser. Pure functions, any thread.
#pragma once

#include "util/url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct IconCandidate {
  std::int64_t score = 0;  // higher is tried first
  Url url;                 // always http or https
};

// The page's icon links resolved against `base`, by score (highest first,
// document order among equals), each address once.
[[nodiscard]] std::vector<IconCandidate> link_icon_candidates(std::string_view html, const Url& base);

// The address of the first link tag whose rel holds "manifest", when it resolves to http(s).
[[nodiscard]] std::optional<Url> manifest_link(std::string_view html, const Url& base);

// The manifest's "icons" in their order; `base` is the manifest's own final address.
[[nodiscard]] std::vector<IconCandidate> manifest_icon_candidates(std::string_view manifest, const Url& base);

// The value of attribute `name` (lower case) in one tag's text, as written
// except for "&amp;"; none when the attribute is not found.
[[nodiscard]] std::optional<std::string> html_attribute(std::string_view tag, std::string_view name);

// The width of one size token ("32x32" gives 32, "any" gives none).
[[nodiscard]] std::optional<std::int64_t> parse_icon_size(std::string_view token);

// Stable sort by score, highest first.
void sort_by_score(std::vector<IconCandidate>& candidates);

// The `limit` best of `candidates` by score, each address once (where it
// scores highest, the first of equals).
[[nodiscard]] std::vector<IconCandidate> best_candidates(std::vector<IconCandidate> candidates, std::size_t limit);

}  // namespace velmora
