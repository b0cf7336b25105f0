// Where each local service comes from and where it lands, per platform: one
// table row per kind. The program uses host_layout(); the other platform's
// table is plain data (tests unpack its archives too).
#pragma once

#include "unpack/unpack.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::gpu::runtime {

using unpack::ArchiveFormat;

struct ServiceLayout {
  std::string kind;                        // "llm" or "image"
  std::optional<std::string> unavailable;  // why this platform never installs it
  std::string archive;                     // file name in "telechargements"
  std::string url;                         // release address
  std::string sha256;                      // pinned digest of the archive (hex), empty: none
  ArchiveFormat format = ArchiveFormat::zip;
  // Generous bounds over the published sizes: the archive's download, and
  // what its entries take once unpacked (beyond it the archive is bad).
  std::uint64_t max_archive = 0;
  std::uint64_t max_unpacked = 0;
  std::uint64_t max_entries = unpack::default_max_entries;  // of any kind
  // Relative to the local folder.
  std::filesystem::path unpack_dir;  // the archive's entries land here
  std::filesystem::path installed;   // present once installed
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::string download_label;
  std::string unpack_label;
  std::string unpack_error_prefix;  // put before the reader's text
};

struct PlatformLayout {
  ServiceLayout llm;
  ServiceLayout image;
  // The row for a kind; any kind but "image" is "llm".
  [[nodiscard]] const ServiceLayout& of(std::string_view kind) const { return kind == "image" ? image : llm; }
};

// Release locations (each followed by "/" and the archive's name) and pinned digests.
struct Releases {
  std::string ollama_base;
  std::string comfy_base;
  std::string ollama_sha256;  // of this build's platform archive
  std::string comfy_sha256;
};

// The build configuration's values, or those of use_test_releases().
Releases configured_releases();
// Test aid (VELMORA_DEV_OLLAMA_RELEASES, read at start): Ollama's archive
// comes from `ollama_base`, with no pinned digest. Call before any task starts.
void use_test_releases(std::string ollama_base);

PlatformLayout windows_layout(const Releases& releases);
PlatformLayout linux_layout(const Releases& releases);
// This build's platform, with the configured releases.
PlatformLayout host_layout();

}  // namespace velmora::gpu::runtime
