/*
 * Finds favicon candidates in a page's link tags and in a web app manifest's icons list. Each
 * reference is resolved against a base URL, only http and https results are kept, and each is
 * scored from its declared width so that 180 pixels ranks highest. Tags are found by a
 * case-insensitive scan for "<link". Attributes are read by a tolerant parser that splits on
 * Unicode white space and decodes only "&amp;". best_candidates sorts by score, keeping the input
 * order among ties, and keeps the first candidate for each URL.
 */
#include "favicon/candidates.h"

#include "util/json.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace velmora {

namespace {

// Length of the white-space character starting at `i`, 0 when there is none.
// Every White_Space code point is at most 3 bytes long in UTF-8.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // ASCII bytes stand alone. A 110xxxxx lead takes one continuation byte and a 1110xxxx lead takes
  // two, each of which must be 10xxxxxx. Other bytes, including truncated sequences, count as no
  // white space.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
  if ((b0 >> 5) == 0x6 && i + 1 < s.size()) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    return (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 && is_unicode_white_space(c) ? 2 : 0;
  }
  if ((b0 >> 4) == 0xE && i + 2 < s.size()) {
    auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    char32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return is_unicode_white_space(c) ? 3 : 0;
  }
  return 0;
}

// True when a white-space character ends exactly at `end`.
bool white_space_before(std::string_view s, std::size_t end) {
  // Each length from 1 to 3 is tried back from `end`, so a multi-byte space before an attribute
  // name is also recognised.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s, end - len) == len) return true;
  }
  return false;
}

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    auto len = white_space_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    i = skip_white_space(s, i);
    std::size_t start = i;
    while (i < s.size() && white_space_at(s, i) == 0) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only "&amp;" is decoded; every other character reference stays as written.
std::string decode_amp(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value.substr(i, 5) == "&amp;") {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

// Calls `visit` with each "<link" tag's text, as written, until it returns false.
void scan_link_tags(std::string_view html, const std::function<bool(std::string_view)>& visit) {
  // Positions found in the lowercased copy are used on `html`, so the two must have the same
  // length.
  const std::string lower = ascii_lower(html);
  std::size_t pos = 0;
  for (;;) {
    auto start = lower.find("<link", pos);
    if (start == std::string::npos) return;
    auto end = lower.find('>', start);
    // A tag with no closing '>' runs to the end of the page.
    if (end == std::string::npos) end = html.size();
    if (!visit(html.substr(start, end - start))) return;
    pos = std::max(end, start + 5);
  }
}

std::optional<std::int64_t> width_of_sizes(std::string_view sizes) {
  std::optional<std::int64_t> width;
  for (auto token : tokens(sizes)) {
    auto w = parse_icon_size(token);
    if (w && (!width || *w > *width)) width = w;
  }
  return width;
}

std::int64_t score_of_width(std::int64_t w) {
  // Widths under 128 score their own value, so they rank below any width of 128 or more. Examples:
  // 180 gives 1000, 192 gives 988, 128 gives 948, 512 gives 668, and 64 gives 64.
  if (w < 128) return w;
  // w >= 128, so w - 180 cannot overflow and 1000 - |w - 180| stays in range.
  std::int64_t distance = w >= 180 ? w - 180 : 180 - w;
  return 1000 - distance;
}

std::optional<Url> resolve_web(std::string_view reference, const Url& base) {
  auto url = base.join(reference);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return std::move(*url);
}

bool rel_has_token(std::string_view tag, std::initializer_list<std::string_view> wanted) {
  // Rel tokens are matched in lowercase, so "Shortcut Icon" contains the token "icon".
  auto rel = ascii_lower(html_attribute(tag, "rel").value_or(""));
  for (auto token : tokens(rel)) {
    if (std::find(wanted.begin(), wanted.end(), token) != wanted.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lower = ascii_lower(tag);
  std::size_t from = 0;
  for (;;) {
    auto match = lower.find(name, from);
    if (match == std::string::npos) return std::nullopt;
    from = match + name.size();
    // The name must begin the tag or follow white space, so "data-href" does not match "href".
    if (match != 0 && !white_space_before(lower, match)) continue;
    std::size_t i = skip_white_space(lower, match + name.size());
    // An '=' must follow the name, so "hreflang=" is skipped while looking for "href".
    if (i >= lower.size() || lower[i] != '=') continue;
    i = skip_white_space(lower, i + 1);
    // A quoted value runs to the matching quote, or to the end of the tag text if there is none.
    // An unquoted value runs to white space or '>'.
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      auto close = tag.find(tag[i], i + 1);
      if (close == std::string_view::npos) close = tag.size();
      return decode_amp(tag.substr(i + 1, close - i - 1));
    }
    std::size_t end = i;
    while (end < tag.size() && tag[end] != '>' && white_space_at(tag, end) == 0) ++end;
    return decode_amp(tag.substr(i, end - i));
  }
}

std::optional<std::int64_t> parse_icon_size(std::string_view token) {
  std::string lower = ascii_lower(token);
  std::string_view width = lower;
  // "32x32" keeps "32"; "any" fails in from_chars and gives none.
  if (auto x = width.find('x'); x != std::string_view::npos) width = width.substr(0, x);
  if (!width.empty() && width.front() == '+') width.remove_prefix(1);
  // from_chars takes an optional "-" itself; after "+" a sign is no longer allowed.
  if (width.empty() || (width.front() == '-' && lower.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(width.data(), width.data() + width.size(), value);
  if (ec != std::errc() || end != width.data() + width.size()) return std::nullopt;
  return value;
}

void sort_by_score(std::vector<IconCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const IconCandidate& a, const IconCandidate& b) { return a.score > b.score; });
}

std::vector<IconCandidate> best_candidates(std::vector<IconCandidate> candidates, std::size_t limit) {
  sort_by_score(candidates);
  std::vector<IconCandidate> out;
  std::set<std::string> seen;
  for (auto& candidate : candidates) {
    // The limit counts candidates kept after duplicates are dropped.
    if (out.size() == limit) break;
    // Since the list is sorted, the highest-scoring copy of each URL is the one kept.
    if (seen.insert(candidate.url.href()).second) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<IconCandidate> link_icon_candidates(std::string_view html, const Url& base) {
  std::vector<IconCandidate> out;
  scan_link_tags(html, [&](std::string_view tag) {
    if (!rel_has_token(tag, {"icon", "apple-touch-icon", "apple-touch-icon-precomposed"})) return true;
    auto href = html_attribute(tag, "href");
    if (!href) return true;
    auto url = resolve_web(*href, base);
    if (!url) return true;
    const bool svg = ascii_lower(html_attribute(tag, "type").value_or("")).find("svg") != std::string::npos ||
                     ascii_lower(url->path()).ends_with(".svg");
    const bool apple = ascii_lower(html_attribute(tag, "rel").value_or("")).find("apple") != std::string::npos;
    // An SVG scores 950, so it beats a 128-pixel raster (948) but loses to widths from 131 to 229.
    std::int64_t score = 950;
    if (!svg)
      score = score_of_width(width_of_sizes(html_attribute(tag, "sizes").value_or("")).value_or(apple ? 180 : 32));
    out.push_back(IconCandidate{score, std::move(*url)});
    return true;
  });
  const std::size_t all = out.size();
  // With the limit set to the whole list, this only sorts and removes duplicates.
  return best_candidates(std::move(out), all);
}

std::optional<Url> manifest_link(std::string_view html, const Url& base) {
  std::optional<Url> result;
  scan_link_tags(html, [&](std::string_view tag) {
    if (!rel_has_token(tag, {"manifest"})) return true;
    if (auto href = html_attribute(tag, "href")) result = resolve_web(*href, base);
    // Only the first manifest link is used; one without an href leaves the result empty.
    return false;
  });
  return result;
}

std::vector<IconCandidate> manifest_icon_candidates(std::string_view manifest, const Url& base) {
  std::vector<IconCandidate> out;
  auto parsed = parse_json(manifest);
  if (!parsed || !parsed->is_object()) return out;
  const Json& doc = *parsed;
  auto icons = doc.find("icons");
  if (icons == doc.end() || !icons->is_array()) return out;
  for (const auto& icon : *icons) {
    if (!icon.is_object()) continue;
    auto src = icon.find("src");
    if (src == icon.end() || !src->is_string()) continue;
    auto url = resolve_web(src->get_ref<const std::string&>(), base);
    if (!url) continue;
    auto text_member = [&](const char* key) {
      auto it = icon.find(key);
      return it != icon.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Icons without sizes count as 192, which scores 988.
    std::int64_t score = score_of_width(width_of_sizes(text_member("sizes")).value_or(192));
    const std::string purpose = text_member("purpose");
    // Icons that are maskable but not "any" lose 500, so a 192-pixel one scores 488. The
    // subtraction is clamped at the minimum so it cannot overflow.
    if (purpose.find("maskable") != std::string::npos && purpose.find("any") == std::string::npos) {
      score = score < std::numeric_limits<std::int64_t>::min() + 500 ? std::numeric_limits<std::int64_t>::min()
                                                                     : score - 500;
    }
    out.push_back(IconCandidate{score, std::move(*url)});
  }
  return out;
}

}  // namespace velmora
