/*
 * Derives an application's slug from its entry's id, and parses an address that must use https.
 */
#include "raccourcis/app_id.h"

namespace velmora {

std::string slug_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // Keeps only ASCII letters, digits and '-', at most `limit` of them: "Mon appli!" gives
    // "Monappli".
    if (out.size() >= limit) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out;
}

std::string app_slug(const Json& entry) {
  // Without a string id the slug comes from "appli"; an id with no kept character gives an empty
  // slug.
  std::string id = "appli";
  if (entry.is_object()) {
    auto it = entry.find("id");
    if (it != entry.end() && it->is_string()) id = it->get<std::string>();
  }
  return slug_chars(id, 40);
}

Result<Url> require_https(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(url.error());
  if (url->scheme() != "https") return fail("adresse refusée (https uniquement)");
  return url;
}

}  // namespace velmora
