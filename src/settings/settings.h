// The user's settings ("reglages.json" in the roaming folder): the records with
// their defaults, the strict reader, the writers, load and save.
#pragma once

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct GpuSettings {
  bool actif = false;
  bool seulement_inactif = false;
  std::uint32_t inactif_minutes = 10;
  bool pause_batterie = true;
  std::uint32_t temperature_max = 83;
  std::vector<std::string> programmes = {"blender.exe", "obs64.exe",    "Resolve.exe",     "premiere pro.exe",
                                         "AfterFX.exe", "vrserver.exe", "vrcompositor.exe"};
  std::uint32_t reserve_vram_mo = 1500;
  bool operator==(const GpuSettings&) const = default;
};

struct StorageSettings {
  bool actif = false;
  std::string dossier;
  std::uint64_t quota_go = 100;
  bool operator==(const StorageSettings&) const = default;
};

struct VoixSettings {
  std::string filtre = "deepfilter";
  std::uint32_t niveau = 70;
  std::string micro;
  bool operator==(const VoixSettings&) const = default;
};

std::string builtin_hub_url();

struct Settings {
  std::string hub_url = builtin_hub_url();
  GpuSettings gpu;
  StorageSettings stockage;
  VoixSettings voix;
  bool fermer_dans_la_barre = true;
  bool notifications_windows = true;
  bool operator==(const Settings&) const = default;
};

// Readers: object or array form, unknown keys skipped, first error ends. The
// text reader refuses a repeated key and a byte-order mark, then reads the value.
Result<Settings> settings_from_text(std::string_view text);
Result<Settings> settings_from_value(const Json& value);

// Writers in declaration order (the table of settings_fields.h).
OrderedJson settings_to_json(const Settings& settings);
std::string serialize_settings(const Settings& settings);         // compact
std::string serialize_settings_pretty(const Settings& settings);  // the file

// Never fails: any fault (no file, unreadable, any reader error) gives the
// full defaults; the file's bytes are left as they are. A fault other than a
// missing file is logged with the file's path and why, and the file gets a
// second name, "reglages.json.illisible" (then "-2"… when that one holds
// another file), so that the first save, which replaces "reglages.json", keeps
// what the user may want to see or mend.
Settings load_settings(const std::filesystem::path& folder);
// Creates the folder and its parents (mode 0700), writes the pretty text to a
// new "reglages.json.tmp" (mode 0600; whatever held that name, a link
// included, is unlinked first and never written through), flushes it to disk
// and renames it over "reglages.json".
// Blocking: callers on the runtime go through the blocking pool. Errors read
// "{system message} (os error {errno})"; a failed rename leaves the
// temporary file and the old settings file in place.
Status save_settings(const std::filesystem::path& folder, const Settings& settings);

// Trimmed, trailing "/" removed, built-in address unless it begins "https://".
std::string normalize_hub_url(std::string_view text);

}  // namespace velmora
