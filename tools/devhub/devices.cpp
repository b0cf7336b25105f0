/*
 * Loads and saves the list of signed-in devices on disk. read_devices turns a JSON object holding
 * an « appareils » array into a map from token hash to Account. write_devices writes that map back
 * in the same shape through write_private_file. A missing file reads as an empty map. A file that
 * exists but is malformed is reported as an error and left untouched.
 */
#include "devhub/devices.h"

#include "devhub/codec.h"
#include "devhub/tls.h"
#include "util/json.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::devhub {

std::string token_hash(std::string_view token) { return sha256_hex(token); }

Result<Devices> read_devices(const std::filesystem::path& file) {
  std::error_code ec;
  // exists can itself fail, for example on a directory it cannot search. Only a clean "does not
  // exist" gives an empty list, so an unreadable path is never taken for "no devices".
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return fail("lecture impossible : " + file.string() + " : " + ec.message());
    return Devices{};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("lecture impossible : " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto unreadable = [&](const std::string& why) {
    return fail("appareils illisibles (" + file.string() + ") : " + why +
                " ; supprimez ce fichier pour oublier les appareils connectés");
  };
  auto parsed = parse_json(text.str());
  if (!parsed) return unreadable(parsed.error());
  if (!parsed->is_object() || !(*parsed)["appareils"].is_array()) return unreadable("liste « appareils » attendue");
  Devices devices;
  for (const auto& entry : (*parsed)["appareils"]) {
    // Each field is read only once the entry is an object with a hash, so a non-object entry falls
    // straight through to the error below.
    auto hash = entry.is_object() ? json_string(entry, "empreinte") : std::nullopt;
    auto utilisateur = hash ? json_string(entry, "utilisateur") : std::nullopt;
    auto admin = hash ? json_bool(entry, "admin") : std::nullopt;
    auto appareil = hash ? json_string(entry, "appareil") : std::nullopt;
    // 64 is the length of a SHA-256 digest in hex, as token_hash produces it. Any other length
    // rejects the whole file rather than skipping the entry.
    if (!hash || hash->size() != 64 || !utilisateur || !admin || !appareil) {
      return unreadable("appareil mal formé : " + dump_compact(entry));
    }
    // If the same hash appears twice, the later entry wins.
    devices[*hash] = Account{*utilisateur, *admin, *appareil};
  }
  return devices;
}

Status write_devices(const std::filesystem::path& file, const Devices& devices) {
  OrderedJson list = OrderedJson::array();
  for (const auto& [hash, account] : devices) {
    list.push_back(OrderedJson{{"empreinte", hash},
                               {"utilisateur", account.utilisateur},
                               {"admin", account.admin},
                               {"appareil", account.appareil}});
  }
  // A std::map iterates in key order, so the list is always written sorted by hash, whatever order
  // the file was read in.
  return write_private_file(file, dump_pretty(OrderedJson{{"appareils", list}}) + "\n");
}

}  // namespace velmora::devhub
