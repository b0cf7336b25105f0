// The installed-application store: "applis.json" in the roaming folder, one
// record per web application opened in a window or installed. No cache in
// memory: every read loads the file, every change loads, changes and saves it
// under one process-wide lock. Blocking file work: any thread.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Appli {
  std::string id;
  std::string nom;
  std::string url;
  bool installee = false;
  std::vector<std::string> raccourcis;  // full paths of the shortcut files
  std::optional<std::string> icone;     // full path of their icon file
  bool operator==(const Appli&) const = default;
};

using AppliMap = std::map<std::string, Appli>;

inline constexpr std::string_view applis_file = "applis.json";

// The records of `text`; none when the text is not a valid store.
[[nodiscard]] std::optional<AppliMap> parse_applis(std::string_view text);
// The file's pretty form: keys in byte order, record keys in field order.
[[nodiscard]] Result<std::string> serialize_applis(const AppliMap& applis);

// Missing or unreadable file: the empty map.
[[nodiscard]] AppliMap load_applis(const std::filesystem::path& data_dir);
[[nodiscard]] std::optional<Appli> get_appli(const std::filesystem::path& data_dir, std::string_view id);
// The ids of the installed records, in key order.
[[nodiscard]] std::vector<std::string> installed_app_ids(const std::filesystem::path& data_dir);

// Writes "applis.json.tmp", syncs it and renames it over "applis.json". The
// caller holds the store's lock (the changes below take it).
Status save_applis(const std::filesystem::path& data_dir, const AppliMap& applis);

// Creates the record or sets its name and address (its other fields stay);
// the record as saved, or the save's error.
Result<Appli> upsert_appli(const std::filesystem::path& data_dir, std::string_view id, std::string_view nom,
                           std::string_view url);

// Uninstall: the record is marked not installed and its shortcut list taken
// out; the icon stays. The record as it stood before (none without a record:
// nothing changes, but the file is still rewritten).
Result<std::optional<Appli>> mark_uninstalled(const std::filesystem::path& data_dir, std::string_view id);

// Install: the record (when it still exists) is marked installed with the
// shortcut files written and their icon.
Status mark_installed(const std::filesystem::path& data_dir, std::string_view id,
                      const std::vector<std::string>& written, const std::optional<std::string>& icon);

}  // namespace velmora
