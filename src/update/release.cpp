#include "update/release.h"

#include "util/free_space.h"

#include <fmt/format.h>

namespace velmora::update {

namespace {

std::string bad(std::string_view what) { return fmt::format("latest.json illisible : {}", what); }

// An optional text field: absent or null is empty, any other type an error.
Result<std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(bad(fmt::format("« {} » n'est pas un texte", key)));
  return it->get<std::string>();
}

Result<std::string> required_text(const Json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(bad(fmt::format("« {} » manquant ou n'est pas un texte{}", key, where)));
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_release(std::string_view body, std::string_view key) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(bad(parsed.error()));
  const Json& record = *parsed;
  if (!record.is_object()) return fail(bad("objet JSON attendu"));

  Release release;
  auto version = required_text(record, "version", "");
  if (!version) return fail(version.error());
  release.version = *version;
  auto semver = parse_semver(release.version);
  if (!semver) return fail(bad(fmt::format("version « {} » invalide", release.version)));
  release.semver = std::move(*semver);
  auto notes = optional_text(record, "notes");
  if (!notes) return fail(notes.error());
  release.notes = *notes;
  auto date = optional_text(record, "pub_date");
  if (!date) return fail(date.error());
  release.pub_date = *date;

  auto platforms = record.find("platforms");
  if (platforms == record.end() || !platforms->is_object()) return fail(bad("« platforms » manquant"));
  auto entry = platforms->find(std::string(key));
  if (entry == platforms->end() || !entry->is_object())
    return fail(bad(fmt::format("aucun paquet pour la plateforme « {} »", key)));
  const std::string where = fmt::format(" pour « {} »", key);
  auto url = required_text(*entry, "url", where);
  if (!url) return fail(url.error());
  if (!url->starts_with("https://"))
    return fail(bad(fmt::format("adresse du paquet refusée (https uniquement) : {}", *url)));
  release.url = *url;
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  release.signature = *signature;
  if (auto size = entry->find("size"); size != entry->end() && !size->is_null()) {
    auto bytes = json_u64(*size);
    if (!bytes) return fail(bad("« size » n'est pas un nombre entier d'octets"));
    if (*bytes > package_cap)
      return fail(fmt::format("latest.json refusé : le paquet annonce {} octets (« size »), au-delà de la limite de {}",
                              *bytes, size_text(package_cap)));
    release.size = bytes;
  }
  return release;
}

}  // namespace velmora::update
