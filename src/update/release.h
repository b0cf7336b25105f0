// The release record "latest.json": "version", "notes", "pub_date" and
// "platforms", which maps a platform key to {"url", "signature"[, "size"]}.
#pragma once

#include "update/semver.h"
#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

// This build's platform key in "platforms".
inline constexpr std::string_view platform_key = "linux-x86_64";
// An update package may not exceed this (512 MiB); the record's "size" may
// lower the cap, never raise it: a record that asks for more is refused.
inline constexpr std::uint64_t package_cap = std::uint64_t(512) << 20;

struct Release {
  std::string version;
  Semver semver;
  std::string notes;
  std::string pub_date;
  std::string url;                    // https only
  std::string signature;              // Base64 of the package's minisign signature file
  std::optional<std::uint64_t> size;  // at most package_cap
};

// Reads the record's text for the platform `key`; the error says what is wrong.
[[nodiscard]] Result<Release> parse_release(std::string_view body, std::string_view key = platform_key);

}  // namespace velmora::update
